#include "relay_lib/block/block.hpp"

#include <array>

#include "hashing.hpp"
#include "pow/express.hpp"
#include "relay_lib/labels.hpp"
#include "wire.hpp"

namespace relay_lib::block {
namespace {

using korvanemesh::block::BlockWire;

constexpr std::size_t BUILDER_BASE_CAPACITY = 269;
constexpr std::size_t BUILDER_ROUTE_ENTRY_OVERHEAD = 64;
constexpr std::string_view CAPACITY_OVERFLOW = "block builder capacity overflow";

std::int64_t nanoseconds_since_epoch(const platform::Clock& clock) {
  auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  // Wrapping, as the wire field is a plain 64-bit count.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds.count()) * 1'000'000'000u +
                                   static_cast<std::uint64_t>(nanos.count()));
}

std::expected<std::size_t, BlockError> builder_capacity(const Block& block) {
  const std::array<std::size_t, 4> parts = {block.pub_key.size(), block.prev_hash.size(), block.data.size(),
                                            block.signature ? block.signature->size() : 0};
  auto capacity = checked_builder_capacity(BUILDER_BASE_CAPACITY, parts, CAPACITY_OVERFLOW);
  for (const auto& entry : block.route) {
    if (!capacity) break;
    const std::array<std::size_t, 2> entry_parts = {BUILDER_ROUTE_ENTRY_OVERHEAD, entry.size()};
    capacity = checked_builder_capacity(*capacity, entry_parts, CAPACITY_OVERFLOW);
  }
  return capacity;
}

}  // namespace

Block Block::create(std::uint64_t index, Bytes prev_hash, const Difficulty& difficulty, std::vector<Bytes> route,
                    Bytes data, std::string pub_key, const platform::Clock& clock) {
  Block block;
  block.index = index;
  block.prev_hash = std::move(prev_hash);
  block.difficulty = difficulty;
  block.route = std::move(route);
  block.data = std::move(data);
  block.pub_key = std::move(pub_key);
  block.timestamp = nanoseconds_since_epoch(clock);
  block.nonce = 0;
  return block;
}

void Block::to_fbb(flatbuffers::FlatBufferBuilder& builder) const {
  std::vector<flatbuffers::Offset<korvanemesh::block::Route>> entries;
  entries.reserve(route.size());
  for (const auto& entry : route) {
    auto bytes = builder.CreateVector(entry);
    entries.push_back(korvanemesh::block::CreateRoute(builder, bytes));
  }
  auto route_vector = builder.CreateVector(entries);
  auto key = builder.CreateString(pub_key);
  auto wire = difficulty.to_wire();
  auto diff = builder.CreateVector(wire.data(), wire.size());
  auto prev = builder.CreateVector(prev_hash);
  auto payload = builder.CreateVector(data);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> sig;
  if (signature) sig = builder.CreateVector(*signature);

  // Largest fields first; defaults are left out by the builder.
  korvanemesh::block::BlockWireBuilder table(builder);
  table.add_timestamp(timestamp);
  table.add_nonce(nonce.value_or(0));
  table.add_index(index);
  if (signature) table.add_signature(sig);
  table.add_data(payload);
  table.add_prev_hash(prev);
  table.add_diff(diff);
  table.add_pub_key(key);
  table.add_route(route_vector);
  table.add_express(difficulty.is_express());
  builder.Finish(table.Finish());
}

std::expected<flatbuffers::FlatBufferBuilder, BlockError> Block::serialized_buffer() const {
  auto capacity = builder_capacity(*this);
  if (!capacity) return std::unexpected(std::move(capacity.error()));
  flatbuffers::FlatBufferBuilder builder(*capacity);
  to_fbb(builder);
  return builder;
}

std::expected<Block, BlockError> Block::from_bytes(platform::ByteView bytes) {
  auto verified = wire::verify(bytes);
  if (!verified) return std::unexpected(std::move(verified.error()));
  const BlockWire& wire_block = **verified;
  Block block;
  if (const auto* entries = wire_block.route()) {
    block.route.reserve(entries->size());
    for (const auto* entry : *entries) {
      auto bytes_of_entry = wire::view(entry->data());
      block.route.emplace_back(bytes_of_entry.begin(), bytes_of_entry.end());
    }
  }
  if (const auto* key = wire_block.pub_key()) block.pub_key.assign(key->data(), key->size());
  auto difficulty = wire::difficulty(wire_block);
  if (!difficulty) return std::unexpected(std::move(difficulty.error()));
  block.difficulty = *difficulty;
  block.index = wire_block.index();
  block.timestamp = wire_block.timestamp();
  block.nonce = wire_block.nonce();
  auto prev = wire::view(wire_block.prev_hash());
  block.prev_hash.assign(prev.begin(), prev.end());
  auto payload = wire::view(wire_block.data());
  block.data.assign(payload.begin(), payload.end());
  if (const auto* sig = wire_block.signature()) block.signature.emplace(sig->begin(), sig->end());
  return block;
}

Blake3Hash Block::compute_hash() {
  auto hasher = hashing::hash_before_route(difficulty, index, prev_hash, timestamp, data, pub_key);
  hashing::feed_le<8>(hasher, route.size());
  for (const auto& entry : route) hasher.update(platform::ByteView(entry));
  hash.emplace(hasher.finalize(), difficulty);
  return *hash;
}

HashBytes Block::circuit_commitment() const {
  return circuit_commitment_fields(index, difficulty, prev_hash, timestamp, data, pub_key);
}

HashBytes Block::circuit_commitment_fields(std::uint64_t index, const Difficulty& difficulty,
                                           platform::ByteView prev_hash, std::int64_t timestamp,
                                           platform::ByteView data, std::string_view pub_key) {
  // Unlike the block hash, every variable field carries its length and the index all
  // eight bytes, so no two distinct contents commit alike.
  auto hasher = hashing::hasher_for(difficulty);
  hasher.update(labels::BLOCK_CIRCUIT_COMMITMENT);
  hashing::feed_le<8>(hasher, index);
  auto wire_form = difficulty.to_wire();
  hasher.update(platform::ByteView(wire_form));
  hashing::feed_le<8>(hasher, prev_hash.size());
  hasher.update(prev_hash);
  hashing::feed_le<8>(hasher, static_cast<std::uint64_t>(timestamp));
  hashing::feed_le<8>(hasher, data.size());
  hasher.update(data);
  hashing::feed_le<8>(hasher, pub_key.size());
  hasher.update(pub_key);
  return hasher.finalize();
}

std::expected<HashBytes, BlockError> Block::circuit_commitment_zero_copy(platform::ByteView bytes) {
  auto block = BlockRef::from_bytes(bytes);
  if (!block) return std::unexpected(std::move(block.error()));
  return block->circuit_commitment();
}

namespace hashing {

platform::blake3::Hasher hasher_for(const pow::Difficulty& difficulty) {
  return difficulty.is_express() ? pow::express::content_hasher() : platform::blake3::Hasher();
}

}  // namespace hashing

std::expected<std::size_t, BlockError> checked_builder_capacity(std::size_t base,
                                                                std::span<const std::size_t> parts,
                                                                std::string_view error) {
  std::size_t total = base;
  if (total > MAX_BLOCK_BUFFER)
    return std::unexpected(BlockError(BlockError::Kind::SizeOverflow, std::string(error)));
  for (std::size_t part : parts) {
    if (part > MAX_BLOCK_BUFFER - total)
      return std::unexpected(BlockError(BlockError::Kind::SizeOverflow, std::string(error)));
    total += part;
  }
  return total;
}

}  // namespace relay_lib::block
