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

// The answer of a check made earlier, elsewhere (on a blocking pool), over this hash and
// nonce.
struct CheckedProof {
  Blake3Hash hash;
  std::uint64_t nonce = 0;
  bool valid = false;
};

// verify_pow_within that takes the earlier answer instead of checking again when it was
// made over the same hash and nonce; any other proof is checked here.
bool verify_pow_within(const Blake3Hash& hash, std::uint64_t nonce, Work ceiling, const CheckedProof* earlier);

}  // namespace relay_lib::pow
