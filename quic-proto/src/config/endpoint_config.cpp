#include "veltra_proto/config/endpoint_config.hpp"

#include "crypto/hmac.hpp"
#include "platform/random.hpp"
#include "platform/secret.hpp"

namespace veltra_proto {

EndpointConfig::EndpointConfig(std::shared_ptr<const crypto::HmacKey> reset_key)
    : reset_key_(std::move(reset_key)),
      cid_generator_maker_(std::make_shared<const CidGeneratorMaker>(
          [] { return std::make_unique<HashedConnectionIdGenerator>(); })) {}

EndpointConfig EndpointConfig::make_default() {
  platform::SecretArray<RESET_KEY_LENGTH> key_bytes;
  platform::random_fill(key_bytes.expose_mut());
  return EndpointConfig(std::make_shared<const crypto::HmacSha256Key>(key_bytes.expose()));
}

}  // namespace veltra_proto
