#include "veltra_proto/config/client_config.hpp"

#include "token_memory_cache/token_memory_cache.hpp"
#include "veltra_proto/cid_generator/connection_id_generator.hpp"

namespace veltra_proto {

ClientConfig::ClientConfig(std::shared_ptr<const crypto::ClientConfig> crypto)
    : transport_(std::make_shared<const TransportConfig>()),
      crypto_(std::move(crypto)),
      address_tokens_(std::make_shared<TokenMemoryCache>(256, 2)),
      initial_id_source_(std::make_shared<const InitialIdSource>(
          [] { return RandomConnectionIdGenerator(INITIAL_ID_LENGTH).generate_cid(); })) {}

}  // namespace veltra_proto
