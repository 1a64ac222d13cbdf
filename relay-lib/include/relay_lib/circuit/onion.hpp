#pragma once
// Onion routes: a path (the owner as source, one to twelve relays, a target) turned into
// nested layers, one per relay, each encrypted to that relay and signed by the source over
// the block's circuit commitment, so that a relay learns only the next node and the setup
// action meant for it.
//
//   auto route = PreparedOnionRoute::prepare(path);              // fresh key per layer
//   auto built = route->build_with_setup(commitment, key, setups);  // one outer CircuitHop
//
// A route prepared with for_circuit agrees once with each relay and reuses the agreement
// with counter nonces for every block built on it; concurrent builds share it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "relay_lib/circuit/error.hpp"
#include "relay_lib/circuit/route.hpp"
#include "relay_lib/circuit/types.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"

namespace relay_lib::circuit::onion {

using Bytes = std::vector<std::uint8_t>;
using Commitment = std::array<std::uint8_t, 32>;
using HopDigest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t MIN_PATH_LEN = 3;   // source, one relay, target
inline constexpr std::size_t MAX_PATH_LEN = 14;  // source, twelve relays, target
inline constexpr std::size_t HOP_SIGNATURE_LEN = 64;

// BLAKE3(label || commitment || hop index u16 LE || BLAKE3(encrypted layer)): what the
// source signs for each hop.
HopDigest hop_digest(const Commitment& commitment, std::uint16_t hop_index, platform::ByteView encrypted_layer);

// A CircuitLayer: next_hop, the inner hop when payload is not empty, and the setup when one
// is given (an empty setup is still written).
Bytes serialize_layer(std::string_view next_hop, platform::ByteView payload,
                      std::optional<platform::ByteView> setup);
// The same layer written into the builder, which is cleared first; its finished bytes are
// the layer.
void write_layer(flatbuffers::FlatBufferBuilder& builder, std::string_view next_hop, platform::ByteView payload,
                 std::optional<platform::ByteView> setup);

struct PreparedOnionHop {
  // Recipient: only the relay's key, a fresh ephemeral agreement per layer. Prepared: one
  // agreement kept for the hop, counter nonces shared by every build.
  std::variant<crypto::VerifyingKey, crypto::PreparedEncryption> cipher;
  std::string next_hop;
  std::uint16_t hop_index = 0;  // 0 for the relay next to the source
};

class PreparedOnionRoute {
 public:
  // 3 to 14 path entries; every hop with the recipient cipher.
  static std::expected<PreparedOnionRoute, CircuitError> prepare(std::span<const Node> path);
  // The circuit's nodes (2 to 13, source first) and the target; every hop prepared.
  static std::expected<PreparedOnionRoute, CircuitError> for_circuit(
      std::span<const Node> nodes, const route::ValidatedRouteTarget& target);

  PreparedOnionRoute(PreparedOnionRoute&&) noexcept = default;
  PreparedOnionRoute& operator=(PreparedOnionRoute&&) = delete;

  // The path is the nodes followed by the target, compared text by text.
  bool matches_route(std::span<const Node> nodes, std::string_view target) const;
  // One outer CircuitHop buffer (hop index 0); setups are looked up by hop index. Only the
  // prepared hops' nonce counters change.
  std::expected<std::vector<Bytes>, CircuitError> build_with_setup(const Commitment& commitment,
                                                                   const crypto::SigningKey& signing_key,
                                                                   std::span<const Bytes> setups) const;

  const std::vector<std::string>& path() const { return path_; }
  // Innermost first: the relay next to the target comes first.
  const std::vector<PreparedOnionHop>& hops() const { return hops_; }
  bool target_canonical() const { return target_canonical_; }

 private:
  PreparedOnionRoute(std::vector<std::string> path, std::vector<PreparedOnionHop> hops, bool canonical)
      : path_(std::move(path)), hops_(std::move(hops)), target_canonical_(canonical) {}
  static std::expected<PreparedOnionRoute, CircuitError> from_texts(std::vector<std::string> path);

  std::vector<std::string> path_;
  std::vector<PreparedOnionHop> hops_;
  bool target_canonical_ = false;
};

// Prepares the path with fresh keys and builds it at once.
std::expected<std::vector<Bytes>, CircuitError> build_setup_route(std::span<const Node> path,
                                                                  const Commitment& commitment,
                                                                  const crypto::SigningKey& signing_key,
                                                                  std::span<const Bytes> setups);

}  // namespace relay_lib::circuit::onion
