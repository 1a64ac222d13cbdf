#include "relay_lib/pow/argon2.hpp"

#include <argon2.h>

#include <sys/mman.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "platform/blake3.hpp"

namespace relay_lib::pow {
namespace {

constexpr std::size_t SALT_LEN = 16;
// Regions of a huge page or more are aligned to, and rounded up to, its 2 MiB: every pass
// walks the whole region, and huge pages spare it most TLB misses. Smaller ones keep to
// ordinary pages, so a check of a small claim never touches a whole huge page.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t PAGE = 4096;

// libargon2 asks for its memory through a plain function pointer without a context, so
// the region of the state that is hashing on this thread is lent through a thread-local.
// A request of any other size is refused rather than served from the heap.
thread_local std::span<std::uint8_t> lent_region;

int lend_region(std::uint8_t** memory, std::size_t bytes) {
  if (lent_region.data() == nullptr || lent_region.size() != bytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = lent_region.data();
  return ARGON2_OK;
}

// The region belongs to the state; the library only wipes it before giving it back.
void keep_region(std::uint8_t*, std::size_t) {}

class LentRegion {
 public:
  explicit LentRegion(std::span<std::uint8_t> region) : previous_(lent_region) { lent_region = region; }
  ~LentRegion() { lent_region = previous_; }
  LentRegion(const LentRegion&) = delete;
  LentRegion& operator=(const LentRegion&) = delete;

 private:
  std::span<std::uint8_t> previous_;
};

PowError hashing_failed(int code) {
  return PowError{PowError::Kind::ArgonFailed, argon2_error_message(code)};
}

}  // namespace

platform::ByteView set_nonce_input(std::span<std::uint8_t> buffer, platform::ByteView input, std::uint64_t nonce) {
  assert(buffer.size() >= std::max(input.size() + 1, MIN_NONCE_BUFFER_LEN));
  std::size_t len = 0;
  if (input.empty()) {
    for (; len < 8; ++len) buffer[len] = static_cast<std::uint8_t>(nonce >> (8 * len));
  } else {
    std::copy(input.begin(), input.end(), buffer.begin());
    len = input.size();
    std::uint64_t addend = nonce;
    for (std::size_t i = 0; i < len && addend != 0; ++i) {
      unsigned sum = unsigned(buffer[i]) + unsigned(addend & 0xff);
      buffer[i] = static_cast<std::uint8_t>(sum);
      addend = (addend >> 8) + (sum >> 8);
    }
    for (; addend != 0; addend >>= 8) buffer[len++] = static_cast<std::uint8_t>(addend);
  }
  while (len > 1 && buffer[len - 1] == 0) --len;
  return {buffer.data(), len};
}

void ArgonHashState::FreeDeleter::operator()(std::uint8_t* memory) const { std::free(memory); }

std::expected<void, PowError> ArgonHashState::prepare(const Difficulty& difficulty) {
  if (difficulty.is_express()) return std::unexpected(PowError{PowError::Kind::ArgonNeedsNormalMode});
  if (auto valid = difficulty.validate_runtime(); !valid) return valid;
  difficulty_ = difficulty;
  // The usual Argon2 block count: whole segments of four slices per lane.
  const std::size_t lanes = difficulty.p_cost;
  const std::size_t blocks = 4 * lanes * (difficulty.m_cost / (4 * lanes));
  const std::size_t bytes = blocks * ARGON2_BLOCK_BYTES;
  if (blocks == SMALL_ARGON2_BLOCKS) {
    large_memory_.reset();
    memory_ = small_memory_;
    return {};
  }
  const std::size_t unit = bytes >= HUGE_PAGE ? HUGE_PAGE : PAGE;
  const std::size_t reserved = (bytes + unit - 1) / unit * unit;
  large_memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(unit, reserved)));
  if (!large_memory_) return std::unexpected(hashing_failed(ARGON2_MEMORY_ALLOCATION_ERROR));
  // Advice only: without transparent huge pages the region works the same.
  if (unit == HUGE_PAGE) (void)madvise(large_memory_.get(), reserved, MADV_HUGEPAGE);
  // Touched once here, so that the hash itself does not stop at page faults.
  std::memset(large_memory_.get(), 0, bytes);
  memory_ = {large_memory_.get(), bytes};
  return {};
}

std::expected<std::span<const std::uint8_t>, PowError> ArgonHashState::hash(platform::ByteView nonce_input) {
  if (memory_.empty()) return std::unexpected(hashing_failed(ARGON2_MEMORY_ALLOCATION_ERROR));
  if (nonce_input.size() > ARGON2_MAX_PWD_LENGTH) return std::unexpected(hashing_failed(ARGON2_PWD_TOO_LONG));
  auto digest = platform::blake3::hash(nonce_input);
  std::array<std::uint8_t, SALT_LEN> salt;
  std::copy_n(digest.begin(), SALT_LEN, salt.begin());

  argon2_context context{};
  context.out = output_.data();
  context.outlen = difficulty_.hash_len_chars;
  // The library does not write through the password pointer unless asked to clear it.
  context.pwd = const_cast<std::uint8_t*>(nonce_input.data());
  context.pwdlen = static_cast<std::uint32_t>(nonce_input.size());
  context.salt = salt.data();
  context.saltlen = SALT_LEN;
  context.t_cost = difficulty_.t_cost;
  context.m_cost = difficulty_.m_cost;
  context.lanes = difficulty_.p_cost;
  // Lanes are filled one after another on this thread: the mining budget, not Argon2,
  // decides how many processors proof of work takes.
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = lend_region;
  context.free_cbk = keep_region;
  context.flags = ARGON2_DEFAULT_FLAGS;

  LentRegion lent(memory_);
  if (int code = argon2_ctx(&context, Argon2_d); code != ARGON2_OK) return std::unexpected(hashing_failed(code));
  return std::span<const std::uint8_t>(output_.data(), difficulty_.hash_len_chars);
}

std::expected<std::uint64_t, MiningFailure> try_compute_argon2_pow(const BlockHash& hash,
                                                                   const AbandonFlag& abandon,
                                                                   std::uint64_t& counter,
                                                                   const SearchDeadline* deadline) {
  const auto& input = hash.value();
  const unsigned n_bits = hash.diff().n_bits;
  auto searched = with_argon_state(hash.diff(), [&](ArgonHashState& state) {
    return with_nonce_buffer(input.size(), [&](NonceBuffer& buffer) -> std::expected<std::uint64_t, MiningFailure> {
      for (;; ++counter) {
        if (abandoned(abandon)) return std::unexpected(MiningFailure{std::string(MINING_ABANDONED), counter});
        if (deadline != nullptr && deadline->passed()) {
          return std::unexpected(MiningFailure{std::string(MINING_PAST_DEADLINE), counter});
        }
        auto output = state.hash(set_nonce_input(buffer.bytes(), input, counter));
        if (!output) return std::unexpected(MiningFailure{to_string(output.error()), counter});
        if (leading_zero_bits_normal(*output) >= n_bits) return counter;
      }
    });
  });
  if (!searched) return std::unexpected(MiningFailure{to_string(searched.error()), counter});
  return *searched;
}

bool verify_argon2_pow(const BlockHash& hash, std::uint64_t nonce) {
  auto passed = with_argon_state(hash.diff(), [&](ArgonHashState& state) {
    return with_nonce_buffer(hash.value().size(), [&](NonceBuffer& buffer) {
      auto output = state.hash(set_nonce_input(buffer.bytes(), hash.value(), nonce));
      return output && leading_zero_bits_normal(*output) >= hash.diff().n_bits;
    });
  });
  return passed.value_or(false);
}

}  // namespace relay_lib::pow
