#include "relay_lib/pow/verify.hpp"

#include "pow/express.hpp"
#include "relay_lib/pow/argon2.hpp"

namespace relay_lib::pow {

bool verify_pow(const Blake3Hash& hash, std::uint64_t nonce) {
  const Difficulty& difficulty = hash.diff();
  if (!difficulty.validate_runtime()) return false;
  if (difficulty.is_express()) return express::passes(difficulty.n_bits, hash.value(), nonce);
  return verify_argon2_pow(hash, nonce);
}

std::expected<void, PowError> claim_within(const Difficulty& claim, const CheckCeiling& ceiling) {
  const Work work = claim.integer_work();
  if (work > ceiling.work)
    return std::unexpected(PowError{PowError::Kind::WorkAboveCeiling, {}, work, ceiling.work});
  const std::uint64_t cost = claim.hash_cost();
  if (cost > ceiling.hash_cost) {
    return std::unexpected(PowError{PowError::Kind::HashCostAboveCeiling, {}, cost, ceiling.hash_cost});
  }
  return {};
}

bool verify_pow_within(const Blake3Hash& hash, std::uint64_t nonce, const CheckCeiling& ceiling,
                       const CheckedProof* earlier) {
  if (!claim_within(hash.diff(), ceiling)) return false;
  if (earlier != nullptr && earlier->hash == hash && earlier->nonce == nonce) return earlier->valid;
  return verify_pow(hash, nonce);
}

}  // namespace relay_lib::pow
