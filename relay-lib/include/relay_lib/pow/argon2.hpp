#pragma once
// Normal-mode proof of work: Argon2d (version 0x13) over the block hash with the nonce added
// into it. One Argon2 context and one memory region serve every attempt of a search.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/pow/block_hash.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/pow/search.hpp"

namespace relay_lib::pow {

inline constexpr std::size_t ARGON2_BLOCK_BYTES = 1024;
inline constexpr std::size_t SMALL_ARGON2_BLOCKS = 8;
inline constexpr std::size_t MAX_ARGON2_OUTPUT = 32;
inline constexpr std::size_t MIN_NONCE_BUFFER_LEN = 33;

// Writes input + nonce (the input read as an unsigned little-endian integer of any length)
// into buffer and returns the prefix that holds it, without its most significant zero
// bytes but never empty. The buffer must hold max(input length + 1, 33) bytes.
platform::ByteView set_nonce_input(std::span<std::uint8_t> buffer, platform::ByteView input, std::uint64_t nonce);

// A zeroed scratch buffer for set_nonce_input, built once per search.
class NonceBuffer {
 public:
  explicit NonceBuffer(std::size_t input_len)
      : bytes_(std::max(input_len + 1, MIN_NONCE_BUFFER_LEN), std::uint8_t{0}) {}
  std::span<std::uint8_t> bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

template <class Job>
auto with_nonce_buffer(std::size_t input_len, Job&& job) {
  NonceBuffer buffer(input_len);
  return std::forward<Job>(job)(buffer);
}

// The Argon2d context of one search or one check. It lives where the job runs and is
// neither copied nor moved: the smallest memory (8 KiB) is part of the object itself.
class ArgonHashState {
 public:
  ArgonHashState() = default;
  ArgonHashState(const ArgonHashState&) = delete;
  ArgonHashState& operator=(const ArgonHashState&) = delete;

  // Takes the parameters from a valid normal difficulty and sets up the memory.
  std::expected<void, PowError> prepare(const Difficulty& difficulty);

  // One Argon2d hash of the nonce input, salted with the first 16 bytes of its BLAKE3
  // hash; the view stays valid until the next call.
  std::expected<std::span<const std::uint8_t>, PowError> hash(platform::ByteView nonce_input);

  std::size_t memory_bytes() const { return memory_.size(); }

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* memory) const;
  };

  Difficulty difficulty_{};
  alignas(64) std::array<std::uint8_t, SMALL_ARGON2_BLOCKS * ARGON2_BLOCK_BYTES> small_memory_{};
  std::unique_ptr<std::uint8_t, FreeDeleter> large_memory_;
  std::span<std::uint8_t> memory_;
  std::array<std::uint8_t, MAX_ARGON2_OUTPUT> output_{};
};

// Builds the state for a difficulty and runs job(state) with it; the job's result, or
// the reason the state could not be built.
template <class Job>
auto with_argon_state(const Difficulty& difficulty, Job&& job)
    -> std::expected<std::invoke_result_t<Job, ArgonHashState&>, PowError> {
  ArgonHashState state;
  if (auto prepared = state.prepare(difficulty); !prepared) return std::unexpected(std::move(prepared.error()));
  return std::forward<Job>(job)(state);
}

// The normal-mode search from *counter upward. On return *counter holds the nonce reached,
// whatever the outcome. With a deadline, it stops there with MINING_PAST_DEADLINE.
std::expected<std::uint64_t, MiningFailure> try_compute_argon2_pow(const BlockHash& hash,
                                                                   const AbandonFlag& abandon,
                                                                   std::uint64_t& counter,
                                                                   const SearchDeadline* deadline = nullptr);

// One normal-mode check; false on any failure on the way.
bool verify_argon2_pow(const BlockHash& hash, std::uint64_t nonce);

}  // namespace relay_lib::pow
