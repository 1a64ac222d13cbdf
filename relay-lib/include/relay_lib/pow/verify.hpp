#pragma once
// Checking a proof of work in either mode. A check never fails: it answers false.

#include <cstdint>
#include <expected>
#include <string>

#include "relay_lib/pow/block_hash.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::pow {

bool verify_pow(const Blake3Hash& hash, std::uint64_t nonce);

// What a receiver is willing to check on one received block (what the local policy or the
// relay would itself require): the claimed work, and the cost of the one hash the check
// computes (Difficulty::hash_cost). The work alone does not bound the hash: 10,000 passes
// over 32 MiB at 13 zero bits is within the largest work a relay may assign, and one such
// hash takes minutes while its sender did no work at all.
struct CheckCeiling {
  Work work = 0;
  std::uint64_t hash_cost = 0;
};

// Nothing when the claim is within the ceiling; otherwise the text that refuses it.
std::expected<void, PowError> claim_within(const Difficulty& claim, const CheckCeiling& ceiling);

// The answer of a check made earlier, elsewhere (on a blocking pool), over this hash and
// nonce.
struct CheckedProof {
  Blake3Hash hash;
  std::uint64_t nonce = 0;
  bool valid = false;
};

// The form for received blocks: a claim above the ceiling is refused before any hashing.
// The earlier answer, when given and made over the same hash and nonce, stands in for the
// check; any other proof is checked here, which runs the Argon2 hash in normal mode, so
// callers keep it off the runtime's worker threads.
bool verify_pow_within(const Blake3Hash& hash, std::uint64_t nonce, const CheckCeiling& ceiling,
                       const CheckedProof* earlier = nullptr);

}  // namespace relay_lib::pow
