#pragma once
// Internal: the block hash and the circuit commitment, fed field by field into one hasher
// so that the owned block and the zero-copy reader hash identically.

#include <bit>
#include <cstdint>
#include <string_view>

#include "platform/blake3.hpp"
#include "platform/bytes.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::block::hashing {

// Plain BLAKE3 for normal blocks, the express content hasher for express ones.
platform::blake3::Hasher hasher_for(const pow::Difficulty& difficulty);

template <std::size_t N>
void feed_le(platform::blake3::Hasher& hasher, std::uint64_t value) {
  static_assert(N <= 8);
  std::uint8_t bytes[N];
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(platform::ByteView(bytes, N));
}

// The block hash up to the route: index (five low-order bytes), difficulty wire form,
// prev_hash, timestamp as an IEEE 754 double, data and key, with no lengths between them.
inline platform::blake3::Hasher hash_before_route(const pow::Difficulty& difficulty, std::uint64_t index,
                                                  platform::ByteView prev_hash, std::int64_t timestamp,
                                                  platform::ByteView data, std::string_view pub_key) {
  auto hasher = hasher_for(difficulty);
  feed_le<5>(hasher, index);
  auto wire = difficulty.to_wire();
  hasher.update(platform::ByteView(wire));
  hasher.update(prev_hash);
  feed_le<8>(hasher, std::bit_cast<std::uint64_t>(static_cast<double>(timestamp)));
  hasher.update(data);
  hasher.update(pub_key);
  return hasher;
}

}  // namespace relay_lib::block::hashing
