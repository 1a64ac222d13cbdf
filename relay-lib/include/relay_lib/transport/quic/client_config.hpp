#pragma once
// The QUIC transport and TLS client configuration with which the host dials relays. A
// relay's certificate proves nothing (relays are self-signed): any chain is accepted,
// while the TLS handshake signature is still verified against the certificate the relay
// presented (RFC 8446 section 4.4.3). Who the relay is, is proven afterwards by the channel
// handshake, which binds both identities to this connection's TLS exporter.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/config/network_config.hpp"
#include "veltra_proto/config/client_config.hpp"
#include "veltra_proto/config/transport_config.hpp"

namespace relay_lib::transport::quic {

// The TLS server name every relay is dialled with.
inline constexpr std::string_view RELAY_SERVER_NAME = "relay";

// The TLS library whose algorithms check handshake signatures.
struct CryptoProvider {
  std::string library;
  std::string version;
};

// Makes the TLS library's provider the process-wide one, exactly once per process; later
// and concurrent calls wait for the first and change nothing. True only for the call that
// installed it. A failure to install stops the process.
bool init_crypto();

// The provider init_crypto installed (installing it first when needed).
std::shared_ptr<const CryptoProvider> default_crypto_provider();

// The relay server-certificate verifier: accepts every chain for any name without looking
// at it. It replaces only the chain check; the handshake signature is checked by the TLS
// library with the key of the certificate presented, whatever this verifier says.
class SkipServerVerification {
 public:
  explicit SkipServerVerification(std::shared_ptr<const CryptoProvider> provider) : provider_(std::move(provider)) {}

  bool operator()(std::span<const platform::Bytes> chain, std::string_view server_name) const;

  const std::shared_ptr<const CryptoProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<const CryptoProvider> provider_;
};

// "SkipServerVerification(GnuTLS 3.7.9)".
std::string debug_string(const SkipServerVerification& verifier);

// The five relay protocols in offer order, as fresh byte strings.
std::vector<std::vector<std::uint8_t>> relay_alpn_protocols();

// The relay overrides of the transport, from a validated configuration and the caller's
// connection receive and send windows.
veltra_proto::TransportConfig transport_config(const config::QuicConfig& quic, std::uint32_t connection_receive_window,
                                               std::uint64_t send_window);

// TLS 1.3 from the process-wide provider with the relay verifier, no client certificate and
// the relay protocols, under the given transport.
veltra_proto::ClientConfig client_config_with_transport(veltra_proto::TransportConfig transport);

// The relay QUIC settings used when none are configured (built in place).
config::QuicConfig default_relay_quic_config();

// client_config_with_transport of the default settings, a 16 MiB connection receive window
// and an 8 MiB send window.
veltra_proto::ClientConfig make_client_config();

}  // namespace relay_lib::transport::quic
