#include "veltra_proto/cid_generator/connection_id_generator.hpp"

#include <cassert>

#include "platform/random.hpp"
#include "thread_rng.hpp"

namespace veltra_proto {

namespace {

// Fixed constants of the keyed hash: an odd multiplier and two mixing words (the fractional
// digits of pi). Only this endpoint's generate and validate need to agree on them.
constexpr std::uint64_t M = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t A = 0x243F6A8885A308D3ULL;
constexpr std::uint64_t B = 0x13198A2E03707344ULL;
constexpr std::size_t CHECK_LENGTH = HashedConnectionIdGenerator::LENGTH - HashedConnectionIdGenerator::NONCE_LENGTH;

}  // namespace

HashedConnectionIdGenerator::HashedConnectionIdGenerator() : key_(platform::random_u64()) {}

std::uint64_t HashedConnectionIdGenerator::keyed_hash(std::uint64_t key,
                                                      const std::array<std::uint8_t, NONCE_LENGTH>& nonce) {
  std::uint64_t h = key * M;
  const std::uint64_t x = A ^ nonce[0];
  const std::uint64_t y = B ^ (std::uint64_t{nonce[2]} * 256 + nonce[1]);
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  const std::uint64_t m = static_cast<std::uint64_t>(p >> 64) ^ static_cast<std::uint64_t>(p) ^ NONCE_LENGTH;
  h = (h + m) * M;
  return (h << 26) | (h >> 38);
}

ConnectionId HashedConnectionIdGenerator::from_nonce(const std::array<std::uint8_t, NONCE_LENGTH>& nonce) const {
  std::array<std::uint8_t, LENGTH> bytes{};
  std::copy(nonce.begin(), nonce.end(), bytes.begin());
  const std::uint64_t hash = keyed_hash(key_, nonce);
  for (std::size_t i = 0; i < CHECK_LENGTH; ++i) bytes[NONCE_LENGTH + i] = static_cast<std::uint8_t>(hash >> (8 * i));
  return ConnectionId(bytes);
}

ConnectionId HashedConnectionIdGenerator::generate_cid() {
  const std::uint32_t value = thread_random_u32();
  const std::array<std::uint8_t, NONCE_LENGTH> nonce = {static_cast<std::uint8_t>(value),
                                                        static_cast<std::uint8_t>(value >> 8),
                                                        static_cast<std::uint8_t>(value >> 16)};
  return from_nonce(nonce);
}

bool HashedConnectionIdGenerator::validate(const ConnectionId& id) const {
  if (id.size() != LENGTH) return false;
  const ByteView bytes = id.view();
  const std::array<std::uint8_t, NONCE_LENGTH> nonce = {bytes[0], bytes[1], bytes[2]};
  return from_nonce(nonce) == id;
}

RandomConnectionIdGenerator::RandomConnectionIdGenerator(std::size_t length, std::optional<platform::Duration> lifetime)
    : length_(std::min(length, ConnectionId::MAX_SIZE)), lifetime_(lifetime) {
  assert(length <= ConnectionId::MAX_SIZE);
}

ConnectionId RandomConnectionIdGenerator::generate_cid() {
  std::array<std::uint8_t, ConnectionId::MAX_SIZE> bytes{};
  thread_random_fill(MutableByteView(bytes.data(), length_));
  return ConnectionId(ByteView(bytes.data(), length_));
}

}  // namespace veltra_proto
