#pragma once
// Express proof of work: keyed BLAKE3 over the 8-byte little-endian nonce, keyed with the
// block hash.

#include <cstdint>
#include <expected>

#include "platform/blake3.hpp"
#include "relay_lib/pow/block_hash.hpp"
#include "relay_lib/pow/search.hpp"

namespace relay_lib::pow::express {

// The search from start upward; the caller validates the difficulty. With a deadline, it
// stops there with MINING_PAST_DEADLINE.
std::expected<std::uint64_t, MiningFailure> mine(std::uint8_t n_bits, const HashBytes& block_hash,
                                                 std::uint64_t start, const AbandonFlag& abandon,
                                                 const SearchDeadline* deadline = nullptr);

// Whether the nonce's proof hash shows n_bits leading zero bits.
bool passes(std::uint8_t n_bits, const HashBytes& block_hash, std::uint64_t nonce);

// The key-derivation hasher that express blocks are hashed with, prepared once per
// process; users start from a copy.
const platform::blake3::Hasher& content_hasher();

}  // namespace relay_lib::pow::express
