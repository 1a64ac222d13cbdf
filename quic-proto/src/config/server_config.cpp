#include "veltra_proto/config/server_config.hpp"

#include "veltra_proto/token/token_key.hpp"

namespace veltra_proto {

ServerConfig::ServerConfig(std::shared_ptr<const crypto::ServerConfig> crypto)
    : crypto_(std::move(crypto)),
      transport_(std::make_shared<const TransportConfig>()),
      token_key_(HkdfTokenKey::random()),
      time_source_(&platform::system_clock()) {}

}  // namespace veltra_proto
