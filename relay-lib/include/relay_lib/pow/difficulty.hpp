#pragma once
// How much proof of work a block must carry: the Argon2 costs, the number of zero bits and
// the mode, with the 13-byte wire form that blocks and relay reports carry.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "relay_lib/pow/error.hpp"

namespace relay_lib::pow {

enum class PowMode : std::uint8_t {
  Normal = 0,   // Argon2d search
  Express = 1,  // keyed BLAKE3 search
};

inline constexpr std::string_view UNSUPPORTED_MODE = "unsupported proof-of-work mode";

// 0 and 1 name the two modes; anything else is refused.
std::expected<PowMode, PowError> pow_mode_from_byte(std::uint8_t byte);

// The supported ranges that validate_runtime holds a difficulty to.
inline constexpr std::uint32_t MAX_T_COST = 10'000;
inline constexpr std::uint8_t MAX_P_COST = 12;
inline constexpr std::uint32_t MAX_M_COST_KIB = 32'768;
inline constexpr std::uint8_t MAX_NORMAL_N_BITS = 16;
inline constexpr std::uint8_t MAX_EXPRESS_N_BITS = 32;

inline constexpr std::size_t DIFFICULTY_WIRE_LEN = 13;
using DifficultyWire = std::array<std::uint8_t, DIFFICULTY_WIRE_LEN>;

struct Difficulty {
  std::uint32_t t_cost = 1;  // Argon2 passes (normal mode only)
  std::uint32_t m_cost = 8;  // Argon2 memory in KiB (normal mode only)
  std::uint8_t p_cost = 1;   // Argon2 lanes (normal mode only)
  std::uint8_t n_bits = 1;   // leading zero bits the proof hash must show
  std::uint8_t hash_len_chars = 32;  // Argon2 tag length; the BLAKE3 output length in express mode
  std::uint8_t compression_level = 0;  // carried and hashed, used by no computation
  std::uint8_t compression_type = 0;   // only 0 is supported
  PowMode express = PowMode::Normal;

  bool is_express() const { return express == PowMode::Express; }

  // Reads the first 13 bytes (more are ignored) with a separate mode byte and validates.
  static std::expected<Difficulty, PowError> from_wire(platform::ByteView bytes, std::uint8_t mode);
  DifficultyWire to_wire() const;

  // The supported ranges; the first failing check decides the text.
  std::expected<void, PowError> validate_runtime() const;

  // 2^n_bits, times t_cost and m_cost in normal mode, saturating.
  Work integer_work() const;
  double work() const { return static_cast<double>(integer_work()); }
  // What checking one proof costs: t_cost * m_cost (passes over KiB of memory) in normal
  // mode; 0 in express mode, whose check is one BLAKE3 hash.
  std::uint64_t hash_cost() const;

  bool operator==(const Difficulty&) const = default;
};

// t_cost 1, m_cost 8, p_cost 1, n_bits 1, hash length 32, no compression, express mode:
// what every relay requires until it says otherwise.
inline constexpr Difficulty MINIMUM_EXPRESS_DIFFICULTY{1, 8, 1, 1, 32, 0, 0, PowMode::Express};
inline constexpr Difficulty MINIMUM_NORMAL_DIFFICULTY{1, 8, 1, 1, 32, 0, 0, PowMode::Normal};

// 2^n_bits as a saturating 128-bit figure (the largest value for n_bits of 128 or more).
Work two_to_the(std::uint32_t n_bits);

}  // namespace relay_lib::pow
