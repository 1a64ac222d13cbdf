#pragma once
// What an outgoing connection needs: TLS, transport settings, the token store, the source
// of initial destination identifiers and the version.

#include <cstdint>
#include <functional>
#include <memory>

#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/crypto/session.hpp"
#include "veltra_proto/token/token_store.hpp"

namespace veltra_proto {

class ClientConfig {
 public:
  using InitialIdSource = std::function<ConnectionId()>;

  static constexpr std::size_t INITIAL_ID_LENGTH = 20;

  // Default transport (no adaptive loss recovery), an in-memory token store of 2 tokens for
  // each of 256 server names, 20-byte random initial identifiers, QUIC version 1.
  explicit ClientConfig(std::shared_ptr<const crypto::ClientConfig> crypto);

  const std::shared_ptr<const TransportConfig>& transport() const { return transport_; }
  // Replaces the transport configuration for connections created from now on.
  ClientConfig& transport_config(std::shared_ptr<const TransportConfig> transport) {
    transport_ = std::move(transport);
    return *this;
  }
  const std::shared_ptr<const crypto::ClientConfig>& crypto() const { return crypto_; }
  const std::shared_ptr<TokenStore>& address_tokens() const { return address_tokens_; }
  ClientConfig& address_tokens(std::shared_ptr<TokenStore> store) { address_tokens_ = std::move(store); return *this; }
  const std::shared_ptr<const InitialIdSource>& initial_id_source() const { return initial_id_source_; }
  ClientConfig& initial_id_source(InitialIdSource source) {
    initial_id_source_ = std::make_shared<const InitialIdSource>(std::move(source));
    return *this;
  }
  std::uint32_t version() const { return version_; }
  ClientConfig& version(std::uint32_t value) { version_ = value; return *this; }

 private:
  std::shared_ptr<const TransportConfig> transport_;
  std::shared_ptr<const crypto::ClientConfig> crypto_;
  std::shared_ptr<TokenStore> address_tokens_;
  std::shared_ptr<const InitialIdSource> initial_id_source_;
  std::uint32_t version_ = 1;
};

}  // namespace veltra_proto
