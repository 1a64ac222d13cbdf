#pragma once
// Per-endpoint settings: the stateless-reset key, the versions spoken, the UDP payload
// limit, the connection-identifier generator and the reset rate limit.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.hpp"
#include "veltra_proto/cid_generator/connection_id_generator.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto {

// QUIC version 1, then the draft versions 29 to 34, in the order version negotiation lists
// them.
inline const std::vector<std::uint32_t>& default_supported_versions() {
  static const std::vector<std::uint32_t> versions = {0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                                      0xff000020, 0xff000021, 0xff000022};
  return versions;
}

class EndpointConfig {
 public:
  using CidGeneratorMaker = std::function<std::unique_ptr<ConnectionIdGenerator>()>;

  // 1500 bytes less 28 bytes of IPv4 and UDP headers.
  static constexpr std::uint64_t DEFAULT_MAX_UDP_PAYLOAD_SIZE = 1472;
  static constexpr platform::Duration DEFAULT_RESET_SPACING = std::chrono::milliseconds(20);
  // Bytes of secure randomness behind the default reset key.
  static constexpr std::size_t RESET_KEY_LENGTH = 64;

  explicit EndpointConfig(std::shared_ptr<const crypto::HmacKey> reset_key);
  // A fresh HMAC-SHA256 reset key of 64 random bytes, held in memory only.
  static EndpointConfig make_default();

  const std::shared_ptr<const crypto::HmacKey>& stateless_reset_key() const { return reset_key_; }
  EndpointConfig& stateless_reset_key(std::shared_ptr<const crypto::HmacKey> key) { reset_key_ = std::move(key); return *this; }
  VarInt max_udp_payload_size() const { return max_udp_payload_size_; }
  EndpointConfig& max_udp_payload_size(VarInt value) { max_udp_payload_size_ = value; return *this; }
  const std::shared_ptr<const CidGeneratorMaker>& cid_generator_maker() const { return cid_generator_maker_; }
  EndpointConfig& cid_generator_maker(CidGeneratorMaker maker) {
    cid_generator_maker_ = std::make_shared<const CidGeneratorMaker>(std::move(maker));
    return *this;
  }
  const std::vector<std::uint32_t>& supported_versions() const { return supported_versions_; }
  EndpointConfig& supported_versions(std::vector<std::uint32_t> versions) { supported_versions_ = std::move(versions); return *this; }
  bool grease_quic_bit() const { return grease_quic_bit_; }
  EndpointConfig& grease_quic_bit(bool value) { grease_quic_bit_ = value; return *this; }
  platform::Duration reset_spacing() const { return reset_spacing_; }
  EndpointConfig& reset_spacing(platform::Duration value) { reset_spacing_ = value; return *this; }
  const std::optional<std::array<std::uint8_t, 32>>& rng_seed() const { return rng_seed_; }
  EndpointConfig& rng_seed(std::optional<std::array<std::uint8_t, 32>> seed) { rng_seed_ = seed; return *this; }

 private:
  std::shared_ptr<const crypto::HmacKey> reset_key_;
  VarInt max_udp_payload_size_ = VarInt::constant(DEFAULT_MAX_UDP_PAYLOAD_SIZE);
  std::shared_ptr<const CidGeneratorMaker> cid_generator_maker_;
  std::vector<std::uint32_t> supported_versions_ = default_supported_versions();
  bool grease_quic_bit_ = true;
  platform::Duration reset_spacing_ = DEFAULT_RESET_SPACING;
  std::optional<std::array<std::uint8_t, 32>> rng_seed_;
};

}  // namespace veltra_proto
