#include "relay_lib/pow/verify.hpp"

#include "relay_lib/pow/argon2.hpp"
#include "relay_lib/pow/express.hpp"

namespace relay_lib::pow {

bool verify_pow(const Blake3Hash& hash, std::uint64_t nonce) {
  const Difficulty& difficulty = hash.diff();
  if (!difficulty.validate_runtime()) return false;
  if (difficulty.is_express()) return express::passes(difficulty.n_bits, hash.value(), nonce);
  return verify_argon2_pow(hash, nonce);
}

bool verify_pow_within(const Blake3Hash& hash, std::uint64_t nonce, Work ceiling) {
  return verify_pow_within(hash, nonce, ceiling, nullptr);
}

bool verify_pow_within(const Blake3Hash& hash, std::uint64_t nonce, Work ceiling, const CheckedProof* earlier) {
  if (hash.diff().integer_work() > ceiling) return false;
  if (earlier != nullptr && earlier->hash == hash && earlier->nonce == nonce) return earlier->valid;
  return verify_pow(hash, nonce);
}

}  // namespace relay_lib::pow
