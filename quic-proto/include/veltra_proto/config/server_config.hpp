#pragma once
// The server role's settings: TLS, address-validation tokens and the limits on pending
// incoming connection attempts.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/clock.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/crypto/session.hpp"
#include "veltra_proto/token/token.hpp"

namespace veltra_proto {

class ServerConfig {
 public:
  static constexpr platform::Duration DEFAULT_RETRY_TOKEN_LIFETIME = std::chrono::seconds(15);
  static constexpr platform::Duration DEFAULT_VALIDATION_TOKEN_LIFETIME = std::chrono::hours(24 * 14);
  static constexpr std::uint32_t DEFAULT_MAX_INCOMING = 1 << 16;
  static constexpr std::size_t DEFAULT_INCOMING_BUFFER_SIZE = 10 << 20;
  static constexpr std::size_t DEFAULT_INCOMING_BUFFER_SIZE_TOTAL = 100 << 20;

  // A random token key, the system's wall clock, no validation-token log (so NEW_TOKEN
  // tokens are never accepted) and the default transport.
  explicit ServerConfig(std::shared_ptr<const crypto::ServerConfig> crypto);

  const std::shared_ptr<const crypto::ServerConfig>& crypto() const { return crypto_; }
  const std::shared_ptr<const TransportConfig>& transport() const { return transport_; }
  ServerConfig& transport_config(std::shared_ptr<const TransportConfig> transport) {
    transport_ = std::move(transport);
    return *this;
  }
  const std::shared_ptr<const HandshakeTokenKey>& token_key() const { return token_key_; }
  ServerConfig& token_key(std::shared_ptr<const HandshakeTokenKey> key) { token_key_ = std::move(key); return *this; }
  platform::Duration retry_token_lifetime() const { return retry_token_lifetime_; }
  ServerConfig& retry_token_lifetime(platform::Duration value) { retry_token_lifetime_ = value; return *this; }
  platform::Duration validation_token_lifetime() const { return validation_token_lifetime_; }
  ServerConfig& validation_token_lifetime(platform::Duration value) { validation_token_lifetime_ = value; return *this; }
  const std::shared_ptr<TokenLog>& validation_token_log() const { return validation_token_log_; }
  ServerConfig& validation_token_log(std::shared_ptr<TokenLog> log) { validation_token_log_ = std::move(log); return *this; }
  // Wall-clock time for token ages; must outlive the configuration.
  const platform::Clock& time_source() const { return *time_source_; }
  ServerConfig& time_source(const platform::Clock& clock) { time_source_ = &clock; return *this; }
  std::uint32_t max_incoming() const { return max_incoming_; }
  ServerConfig& max_incoming(std::uint32_t value) { max_incoming_ = value; return *this; }
  // Bytes of datagrams buffered for one pending attempt, and for all of them.
  std::size_t incoming_buffer_size() const { return incoming_buffer_size_; }
  ServerConfig& incoming_buffer_size(std::size_t value) { incoming_buffer_size_ = value; return *this; }
  std::size_t incoming_buffer_size_total() const { return incoming_buffer_size_total_; }
  ServerConfig& incoming_buffer_size_total(std::size_t value) { incoming_buffer_size_total_ = value; return *this; }
  // Whether clients may move to another address (RFC 9000 §9).
  bool migration() const { return migration_; }
  ServerConfig& migration(bool value) { migration_ = value; return *this; }

  // What checking a client's Initial token needs.
  TokenCheck token_check() const {
    return TokenCheck{*token_key_, retry_token_lifetime_, validation_token_lifetime_, validation_token_log_.get(),
                      *time_source_};
  }

 private:
  std::shared_ptr<const crypto::ServerConfig> crypto_;
  std::shared_ptr<const TransportConfig> transport_;
  std::shared_ptr<const HandshakeTokenKey> token_key_;
  platform::Duration retry_token_lifetime_ = DEFAULT_RETRY_TOKEN_LIFETIME;
  platform::Duration validation_token_lifetime_ = DEFAULT_VALIDATION_TOKEN_LIFETIME;
  std::shared_ptr<TokenLog> validation_token_log_;
  const platform::Clock* time_source_;
  std::uint32_t max_incoming_ = DEFAULT_MAX_INCOMING;
  std::size_t incoming_buffer_size_ = DEFAULT_INCOMING_BUFFER_SIZE;
  std::size_t incoming_buffer_size_total_ = DEFAULT_INCOMING_BUFFER_SIZE_TOTAL;
  bool migration_ = true;
};

}  // namespace veltra_proto
