#pragma once
// The GnuTLS objects behind a TLS configuration (private to the crypto module).

#include <gnutls/gnutls.h>

#include <string>
#include <vector>

#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/crypto/tls.hpp"

namespace veltra_proto::crypto {

struct TlsContext {
  Side side = Side::Client;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn_protocols;
  // Client: replaces the chain-and-name check; server: requests and checks client certificates.
  CertificateVerifier verifier;

  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    if (priority != nullptr) gnutls_priority_deinit(priority);
  }
};

// An IPv4 or IPv6 address in text form (never sent as SNI, RFC 6066 §3).
bool is_ip_address(std::string_view name);

// The verify function of credentials with a verifier: asks the context's verifier about
// the peer's chain; a refusal aborts the handshake with a bad_certificate alert.
int verify_peer_certificate(gnutls_session_t session);

// Starts a session of either role; the context stays alive through owner.
std::unique_ptr<Session> start_tls_session(std::shared_ptr<const void> owner, const TlsContext& context,
                                           TlsVersion version, std::string_view server_name,
                                           std::vector<std::uint8_t> local_params);

}  // namespace veltra_proto::crypto
