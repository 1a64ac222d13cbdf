#pragma once
// Checking a proof of work in either mode. A check never fails: it answers false.

#include <cstdint>

#include "relay_lib/pow/block_hash.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::pow {

bool verify_pow(const Blake3Hash& hash, std::uint64_t nonce);

// The form for received blocks: a claim whose work exceeds the ceiling (what the local
// policy or the relay would itself require) is refused before any hashing, so a sender
// cannot make a receiver spend the largest Argon2 cost on one block. Runs the Argon2
// check, so callers keep it off the runtime's worker threads.
bool verify_pow_within(const Blake3Hash& hash, std::uint64_t nonce, Work ceiling);

}  // namespace relay_lib::pow
