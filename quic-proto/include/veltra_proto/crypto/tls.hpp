#pragma once
// TLS 1.3 for QUIC over GnuTLS's QUIC interface: the shared TLS configurations of both
// roles and the QUIC configurations that start sessions from them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.hpp"
#include "veltra_proto/crypto/cipher_suite.hpp"
#include "veltra_proto/crypto/session.hpp"

namespace veltra_proto::crypto {

// TLS 1.3 only, without the middlebox compatibility mode (RFC 9001 §8.4). The CCM suites
// are left out because packet protection here covers the GCM and ChaCha20 suites only.
inline constexpr std::string_view QUIC_TLS_PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-AES-128-CCM:-AES-128-CCM-8";

// Decides about a peer's certificate chain (DER, leaf first); server_name is what the
// client asked for (empty when a server checks a client).
using CertificateVerifier = std::function<bool(std::span<const platform::Bytes> chain, std::string_view server_name)>;

struct TlsClientSettings {
  std::string priority{QUIC_TLS_PRIORITY};
  // Offered in order; the handshake fails unless the server picks one.
  std::vector<std::string> alpn_protocols;
  // PEM trust anchors; with none and no verifier the system's trust store is used.
  std::string trust_anchors_pem;
  // Replaces the chain-and-name check when set.
  CertificateVerifier verifier;
  // An optional client certificate chain and its key, PEM.
  std::string certificate_chain_pem;
  platform::SecretString private_key_pem;
};

struct TlsServerSettings {
  std::string priority{QUIC_TLS_PRIORITY};
  // The server picks the first of the client's protocols it lists here.
  std::vector<std::string> alpn_protocols;
  std::string certificate_chain_pem;
  platform::SecretString private_key_pem;
  // When set, clients must present a certificate that this accepts.
  CertificateVerifier client_verifier;
};

struct TlsContext;

// Immutable TLS configurations, shared by every session made from them.
class TlsClientConfig {
 public:
  // Fails with the TLS library's text when the priority string, PEM or key is refused.
  static std::expected<std::shared_ptr<const TlsClientConfig>, std::string> build(TlsClientSettings settings);
  ~TlsClientConfig();
  const TlsContext& context() const { return *context_; }

 private:
  explicit TlsClientConfig(std::unique_ptr<TlsContext> context);
  std::unique_ptr<TlsContext> context_;
};

class TlsServerConfig {
 public:
  static std::expected<std::shared_ptr<const TlsServerConfig>, std::string> build(TlsServerSettings settings);
  ~TlsServerConfig();
  const TlsContext& context() const { return *context_; }

 private:
  explicit TlsServerConfig(std::unique_ptr<TlsContext> context);
  std::unique_ptr<TlsContext> context_;
};

// The TLS configuration offers no TLS_AES_128_GCM_SHA256, which Initial packets need.
struct NoInitialCipherSuite {
  bool specific = false;
  friend bool operator==(NoInitialCipherSuite, NoInitialCipherSuite) = default;
};
std::ostream& operator<<(std::ostream& out, NoInitialCipherSuite error);

class QuicClientConfig final : public ClientConfig, public std::enable_shared_from_this<QuicClientConfig> {
 public:
  static std::expected<std::shared_ptr<QuicClientConfig>, NoInitialCipherSuite> try_from(
      std::shared_ptr<const TlsClientConfig> tls);

  // Unsupported versions fail with UnsupportedVersion, names that are neither a DNS name
  // nor an IP address with InvalidServerName.
  std::expected<std::unique_ptr<Session>, ConnectError> start_session(
      std::uint32_t version, std::string_view server_name, const TransportParameters& params) const override;

  CipherSuite initial_suite() const { return initial_suite_; }

 private:
  QuicClientConfig(std::shared_ptr<const TlsClientConfig> tls, CipherSuite initial_suite)
      : tls_(std::move(tls)), initial_suite_(initial_suite) {}
  std::shared_ptr<const TlsClientConfig> tls_;
  CipherSuite initial_suite_;
};

class QuicServerConfig final : public ServerConfig, public std::enable_shared_from_this<QuicServerConfig> {
 public:
  static std::expected<std::shared_ptr<QuicServerConfig>, NoInitialCipherSuite> try_from(
      std::shared_ptr<const TlsServerConfig> tls);

  std::optional<Keys> initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const override;
  std::optional<std::array<std::uint8_t, 16>> retry_tag(std::uint32_t version, const ConnectionId& orig_dst_cid,
                                                        ByteView packet) const override;
  std::expected<std::unique_ptr<Session>, ConnectError> start_session(std::uint32_t version,
                                                                      const TransportParameters& params) const override;

 private:
  explicit QuicServerConfig(std::shared_ptr<const TlsServerConfig> tls) : tls_(std::move(tls)) {}
  std::shared_ptr<const TlsServerConfig> tls_;
};

// Whether name can be asked for: a DNS name or an IPv4 or IPv6 address.
bool is_valid_server_name(std::string_view name);

}  // namespace veltra_proto::crypto
