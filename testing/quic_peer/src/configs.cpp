#include "quic_peer/configs.hpp"

#include "veltra_proto/crypto/tls.hpp"

namespace quic_peer {

std::expected<std::shared_ptr<const veltra_proto::ServerConfig>, std::string> server_config(
    const SelfSignedCertificate& certificate, std::vector<std::string> alpn,
    std::shared_ptr<const veltra_proto::TransportConfig> transport, std::string tls_priority) {
  veltra_proto::crypto::TlsServerSettings settings;
  if (!tls_priority.empty()) settings.priority = std::move(tls_priority);
  settings.alpn_protocols = std::move(alpn);
  settings.certificate_chain_pem = certificate.certificate_pem;
  settings.private_key_pem = certificate.private_key_pem;
  auto tls = veltra_proto::crypto::TlsServerConfig::build(std::move(settings));
  if (!tls) return std::unexpected(tls.error());
  auto quic = veltra_proto::crypto::QuicServerConfig::try_from(std::move(*tls));
  if (!quic) return std::unexpected(std::string("no TLS_AES_128_GCM_SHA256 for Initial packets"));
  auto config = std::make_shared<veltra_proto::ServerConfig>(std::move(*quic));
  if (transport) config->transport_config(std::move(transport));
  return config;
}

std::expected<veltra_proto::ClientConfig, std::string> client_config(
    std::vector<std::string> alpn, std::shared_ptr<const veltra_proto::TransportConfig> transport,
    std::string tls_priority) {
  veltra_proto::crypto::TlsClientSettings settings;
  if (!tls_priority.empty()) settings.priority = std::move(tls_priority);
  settings.alpn_protocols = std::move(alpn);
  settings.verifier = [](std::span<const platform::Bytes>, std::string_view) { return true; };
  auto tls = veltra_proto::crypto::TlsClientConfig::build(std::move(settings));
  if (!tls) return std::unexpected(tls.error());
  auto quic = veltra_proto::crypto::QuicClientConfig::try_from(std::move(*tls));
  if (!quic) return std::unexpected(std::string("no TLS_AES_128_GCM_SHA256 for Initial packets"));
  veltra_proto::ClientConfig config(std::move(*quic));
  if (transport) config.transport_config(std::move(transport));
  return config;
}

}  // namespace quic_peer
