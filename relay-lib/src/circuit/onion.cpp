// Onion route preparation and building.

#include "relay_lib/circuit/onion.hpp"

#include <flatbuffers/flatbuffers.h>

#include "platform/blake3.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/schema/circuit_route_generated.h"

namespace relay_lib::circuit::onion {
namespace onion_detail {

namespace fb = korvanemesh::circuit_route;

CircuitError path_length_error(std::size_t count) {
  CircuitError error(CircuitError::Kind::PathLength);
  error.count = count;
  return error;
}

Bytes finished_bytes(const flatbuffers::FlatBufferBuilder& builder) {
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::expected<Bytes, CircuitError> encrypt_layer(const PreparedOnionHop& hop, platform::ByteView layer) {
  if (const auto* key = std::get_if<crypto::VerifyingKey>(&hop.cipher)) {
    auto sealed = crypto::AsymCrypt::encrypt_e2e(*key, layer);
    if (!sealed)
      return std::unexpected(CircuitError(CircuitError::Kind::Crypto, crypto::to_string(sealed.error())));
    return std::move(*sealed);
  }
  auto sealed = std::get<crypto::PreparedEncryption>(hop.cipher).encrypt(layer);
  if (!sealed)
    return std::unexpected(CircuitError(CircuitError::Kind::Crypto, crypto::to_string(sealed.error())));
  return std::move(*sealed);
}

Bytes circuit_hop(platform::ByteView encrypted_layer, const crypto::Signature& signature, std::uint16_t hop_index) {
  flatbuffers::FlatBufferBuilder builder(encrypted_layer.size() + 128);
  const auto layer = builder.CreateVector(encrypted_layer.data(), encrypted_layer.size());
  const auto signed_by = builder.CreateVector(signature.data(), signature.size());
  builder.Finish(fb::CreateCircuitHop(builder, layer, signed_by, hop_index));
  return finished_bytes(builder);
}

}  // namespace onion_detail

HopDigest hop_digest(const Commitment& commitment, std::uint16_t hop_index, platform::ByteView encrypted_layer) {
  const std::uint8_t index_le[2] = {static_cast<std::uint8_t>(hop_index), static_cast<std::uint8_t>(hop_index >> 8)};
  platform::blake3::Hasher hasher;
  hasher.update(labels::CIRCUIT_HOP_SIGNATURE)
      .update(platform::ByteView(commitment))
      .update(platform::ByteView(index_le, 2))
      .update(platform::ByteView(platform::blake3::hash(encrypted_layer)));
  return hasher.finalize();
}

void write_layer(flatbuffers::FlatBufferBuilder& builder, std::string_view next_hop, platform::ByteView payload,
                 std::optional<platform::ByteView> setup) {
  builder.Clear();
  const auto next = builder.CreateString(next_hop.data(), next_hop.size());
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> inner;
  if (!payload.empty()) inner = builder.CreateVector(payload.data(), payload.size());
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> action;
  if (setup) action = builder.CreateVector(setup->data(), setup->size());
  builder.Finish(onion_detail::fb::CreateCircuitLayer(builder, next, inner, action));
}

Bytes serialize_layer(std::string_view next_hop, platform::ByteView payload, std::optional<platform::ByteView> setup) {
  flatbuffers::FlatBufferBuilder builder(next_hop.size() + payload.size() + 64);
  write_layer(builder, next_hop, payload, setup);
  return onion_detail::finished_bytes(builder);
}

std::expected<PreparedOnionRoute, CircuitError> PreparedOnionRoute::from_texts(
    std::vector<std::string> path) {
  const std::size_t n = path.size();
  std::vector<PreparedOnionHop> hops;
  hops.reserve(n - 2);
  for (std::size_t p = n - 2; p >= 1; --p) {
    auto key = crypto::AsymCrypt::verifying_key_from_string(path[p]);
    if (!key)
      return std::unexpected(CircuitError(CircuitError::Kind::RelayId, crypto::to_string(key.error())));
    if (auto next = crypto::AsymCrypt::public_key_from_base64(path[p + 1], true); !next) {
      return std::unexpected(CircuitError(CircuitError::Kind::NextHopId, crypto::to_string(next.error())));
    }
    hops.push_back({std::move(*key), path[p + 1], static_cast<std::uint16_t>(p - 1)});
  }
  return PreparedOnionRoute(std::move(path), std::move(hops), false);
}

std::expected<PreparedOnionRoute, CircuitError> PreparedOnionRoute::prepare(std::span<const Node> path) {
  if (path.size() < MIN_PATH_LEN || path.size() > MAX_PATH_LEN) {
    return std::unexpected(onion_detail::path_length_error(path.size()));
  }
  std::vector<std::string> texts;
  texts.reserve(path.size());
  for (const Node& node : path) texts.push_back(node.id);
  return from_texts(std::move(texts));
}

std::expected<PreparedOnionRoute, CircuitError> PreparedOnionRoute::for_circuit(
    std::span<const Node> nodes, const route::ValidatedRouteTarget& target) {
  if (nodes.size() + 1 < MIN_PATH_LEN || nodes.size() + 1 > MAX_PATH_LEN) {
    return std::unexpected(onion_detail::path_length_error(nodes.size() + 1));
  }
  std::vector<std::string> texts;
  texts.reserve(nodes.size() + 1);
  for (const Node& node : nodes) texts.push_back(node.id);
  texts.emplace_back(target.target);
  auto route = from_texts(std::move(texts));
  if (!route) return route;
  for (PreparedOnionHop& hop : route->hops_) {
    auto prepared = crypto::PreparedEncryption::random(std::get<crypto::VerifyingKey>(hop.cipher));
    if (!prepared)
      return std::unexpected(CircuitError(CircuitError::Kind::Crypto, crypto::to_string(prepared.error())));
    hop.cipher.emplace<crypto::PreparedEncryption>(std::move(*prepared));
  }
  route->target_canonical_ = target.canonical;
  return route;
}

bool PreparedOnionRoute::matches_route(std::span<const Node> nodes, std::string_view target) const {
  if (path_.size() != nodes.size() + 1) return false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (path_[i] != nodes[i].id) return false;
  }
  return path_.back() == target;
}

std::expected<std::vector<Bytes>, CircuitError> PreparedOnionRoute::build_with_setup(
    const Commitment& commitment, const crypto::SigningKey& signing_key,
    std::span<const Bytes> setups) const {
  if (hops_.empty()) return std::unexpected(CircuitError::Kind::NoRelayHop);
  Bytes payload;
  for (const PreparedOnionHop& hop : hops_) {
    std::optional<platform::ByteView> setup;
    if (hop.hop_index < setups.size()) setup = platform::ByteView(setups[hop.hop_index]);
    const Bytes layer = serialize_layer(hop.next_hop, payload, setup);
    auto sealed = onion_detail::encrypt_layer(hop, layer);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    const HopDigest digest = hop_digest(commitment, hop.hop_index, *sealed);
    payload = onion_detail::circuit_hop(*sealed, signing_key.sign(digest), hop.hop_index);
  }
  if (payload.empty()) return std::unexpected(CircuitError::Kind::NoRelayHop);
  std::vector<Bytes> route;
  route.push_back(std::move(payload));
  return route;
}

std::expected<std::vector<Bytes>, CircuitError> build_setup_route(std::span<const Node> path,
                                                                  const Commitment& commitment,
                                                                  const crypto::SigningKey& signing_key,
                                                                  std::span<const Bytes> setups) {
  auto route = PreparedOnionRoute::prepare(path);
  if (!route) return std::unexpected(std::move(route.error()));
  return route->build_with_setup(commitment, signing_key, setups);
}

}  // namespace relay_lib::circuit::onion
