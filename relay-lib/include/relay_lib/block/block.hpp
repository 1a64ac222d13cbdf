#pragma once
// The block: the mined unit of the relay mesh. It names its author, carries the payload
// and its onion route, states the difficulty it was mined at and holds the nonce that
// proves the work. Its hash and its circuit commitment are wire contracts.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "relay_lib/block/error.hpp"
#include "relay_lib/pow/block_hash.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/pow/search.hpp"
#include "relay_lib/pow/verify.hpp"

namespace korvanemesh::block {
struct BlockWire;
}

namespace relay_lib::block {

using pow::Blake3Hash;
using pow::Difficulty;
using pow::HashBytes;
using Bytes = std::vector<std::uint8_t>;

// Builder capacities and size bounds never exceed 2^31 bytes.
inline constexpr std::size_t MAX_BLOCK_BUFFER = std::size_t{1} << 31;

struct Block {
  std::uint64_t index = 0;  // only the five low-order bytes enter the hash
  Bytes prev_hash;
  Difficulty difficulty;
  std::vector<Bytes> route;  // the first entry is the outer hop
  Bytes data;
  std::string pub_key;         // the author's 43-character key text
  std::int64_t timestamp = 0;  // nanoseconds since the Unix epoch
  std::optional<std::uint64_t> nonce;
  std::optional<Bytes> signature;  // carried and compared here, never made or checked
  std::optional<Blake3Hash> hash;  // the hash last computed

  // A fresh block stamped with the wall clock (0 before the epoch), nonce 0.
  static Block create(std::uint64_t index, Bytes prev_hash, const Difficulty& difficulty, std::vector<Bytes> route,
                      Bytes data, std::string pub_key, const platform::Clock& clock = platform::system_clock());

  // Writes the block into the builder and finishes the buffer (no identifier, no size prefix).
  void to_fbb(flatbuffers::FlatBufferBuilder& builder) const;
  // A finished builder sized in advance from the field lengths.
  std::expected<flatbuffers::FlatBufferBuilder, BlockError> serialized_buffer() const;
  static std::expected<Block, BlockError> from_bytes(platform::ByteView bytes);

  // Recomputes the block hash, keeps it in `hash` and returns it.
  Blake3Hash compute_hash();

  HashBytes circuit_commitment() const;
  static HashBytes circuit_commitment_fields(std::uint64_t index, const Difficulty& difficulty,
                                             platform::ByteView prev_hash, std::int64_t timestamp,
                                             platform::ByteView data, std::string_view pub_key);
  static std::expected<HashBytes, BlockError> circuit_commitment_zero_copy(platform::ByteView bytes);

  // Searches in place from nonce 0. A failure leaves the nonce at which the search stopped;
  // an invalid difficulty clears the nonce and the cached hash.
  void mine_until_abandoned(const pow::AbandonFlag& abandon);

  bool operator==(const Block&) const = default;
};

struct MinedBlock {
  Block block;  // nonce set, hash filled
  std::uint64_t nonce = 0;
  Blake3Hash hash;
  std::optional<platform::Duration> mining_time;  // only from the timed form

  static std::expected<MinedBlock, BlockError> mine_until_abandoned(Block block,
                                                                    const pow::AbandonFlag& abandon);
  // The same, given up with pow::MINING_PAST_DEADLINE at the deadline (for a block that
  // must be sent while its signed timestamp is fresh): a proof found later is of no use.
  static std::expected<MinedBlock, BlockError> mine_before(Block block, const pow::AbandonFlag& abandon,
                                                           const pow::SearchDeadline& deadline);
  // The same, measuring the search (hash included) on the clock's monotonic time.
  static std::expected<MinedBlock, BlockError> mine_until_abandoned_timed(Block block,
                                                                          const pow::AbandonFlag& abandon,
                                                                          const platform::Clock& clock);

  // Checks that bytes about to be signed are this block and carry its proof.
  std::expected<void, BlockError> validate_serialization(platform::ByteView bytes) const;
};

// A zero-copy view of a verified BlockWire buffer; it borrows the bytes. (Input that is not
// aligned for its 8-byte fields is read from one aligned copy that the view shares.)
class BlockRef {
 public:
  static std::expected<BlockRef, BlockError> from_bytes(platform::ByteView bytes);

  std::expected<Difficulty, BlockError> difficulty() const;
  std::expected<std::pair<Blake3Hash, std::uint64_t>, BlockError> pow_hash_and_nonce() const;
  bool verify_pow() const;
  // The form receive paths use: a claim above the ceiling is refused unhashed; an earlier
  // answer over this block's proof stands in for the check (pow/verify.hpp).
  bool verify_pow_within(const pow::CheckCeiling& ceiling, const pow::CheckedProof* earlier = nullptr) const;
  std::expected<HashBytes, BlockError> circuit_commitment() const;

  // The serialized block as it was read.
  platform::ByteView bytes() const { return bytes_; }
  std::optional<platform::ByteView> outer_route() const;
  std::optional<platform::ByteView> payload() const;
  std::optional<std::string_view> pub_key() const;
  std::size_t route_len() const;
  std::int64_t timestamp() const;
  std::uint64_t nonce() const;

 private:
  BlockRef(const korvanemesh::block::BlockWire* root, platform::ByteView bytes, std::shared_ptr<const void> aligned_copy)
      : root_(root), bytes_(bytes), aligned_copy_(std::move(aligned_copy)) {}

  const korvanemesh::block::BlockWire* root_;
  platform::ByteView bytes_;
  std::shared_ptr<const void> aligned_copy_;
};

// The bound the packager derives its signed routed packet bound from, and the raw field
// total: (size bound, raw total).
std::expected<std::pair<std::size_t, std::size_t>, BlockError> routed_block_size_bounds(const Block& block);

// base + every part, each addition checked, at most 2^31; SizeOverflow with the given text on
// failure.
std::expected<std::size_t, BlockError> checked_builder_capacity(std::size_t base,
                                                                std::span<const std::size_t> parts,
                                                                std::string_view error);

}  // namespace relay_lib::block
