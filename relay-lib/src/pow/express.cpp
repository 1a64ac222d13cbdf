#include "pow/express.hpp"

#include <array>
#include <limits>

#include "relay_lib/labels.hpp"

namespace relay_lib::pow::express {
namespace {

using NonceBytes = std::array<std::uint8_t, 8>;

NonceBytes nonce_bytes(std::uint64_t nonce) {
  NonceBytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return bytes;
}

// One attempt on a hasher that holds the key: back to its keyed start, then 8 bytes.
bool attempt(platform::blake3::Hasher& keyed, unsigned n_bits, std::uint64_t nonce) {
  keyed.reset();
  auto bytes = nonce_bytes(nonce);
  keyed.update(platform::ByteView(bytes));
  return leading_zero_bits_express(keyed.finalize()) >= n_bits;
}

}  // namespace

std::expected<std::uint64_t, MiningFailure> mine(std::uint8_t n_bits, const HashBytes& block_hash,
                                                 std::uint64_t start, const AbandonFlag& abandon,
                                                 const SearchDeadline* deadline) {
  // An attempt takes well under a microsecond: the clock is read once in so many.
  constexpr std::uint64_t DEADLINE_EVERY = 4'096;
  auto keyed = platform::blake3::Hasher::keyed(block_hash);
  for (std::uint64_t nonce = start;; ++nonce) {
    if (abandoned(abandon)) return std::unexpected(MiningFailure{std::string(MINING_ABANDONED), nonce});
    if (deadline != nullptr && (nonce - start) % DEADLINE_EVERY == 0 && deadline->passed()) {
      return std::unexpected(MiningFailure{std::string(MINING_PAST_DEADLINE), nonce});
    }
    if (attempt(keyed, n_bits, nonce)) return nonce;
    if (nonce == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(MiningFailure{std::string(NONCE_SPACE_EXHAUSTED), nonce});
  }
}

bool passes(std::uint8_t n_bits, const HashBytes& block_hash, std::uint64_t nonce) {
  auto keyed = platform::blake3::Hasher::keyed(block_hash);
  return attempt(keyed, n_bits, nonce);
}

const platform::blake3::Hasher& content_hasher() {
  static const platform::blake3::Hasher hasher = platform::blake3::Hasher::derive_key(labels::POW_EXPRESS_CONTENT);
  return hasher;
}

}  // namespace relay_lib::pow::express
