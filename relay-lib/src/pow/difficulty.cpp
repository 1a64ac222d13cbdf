#include "relay_lib/pow/difficulty.hpp"

#include <algorithm>

namespace relay_lib::pow {
namespace {

constexpr std::uint8_t MIN_HASH_LEN = 4;
constexpr std::uint8_t MAX_HASH_LEN = 32;
constexpr std::uint8_t MAX_COMPRESSION_LEVEL = 9;

std::uint32_t read_u32_le(platform::ByteView bytes, std::size_t offset) {
  return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
         std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

Work saturating_mul(Work a, Work b) {
  if (a != 0 && b > WORK_MAX / a) return WORK_MAX;
  return a * b;
}

bool compression_supported(const Difficulty& d) {
  return d.compression_type == 0 && d.compression_level <= MAX_COMPRESSION_LEVEL;
}

bool hash_len_in_range(const Difficulty& d) {
  return d.hash_len_chars >= MIN_HASH_LEN && d.hash_len_chars <= MAX_HASH_LEN;
}

}  // namespace

std::string to_decimal(Work value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string to_string(const PowError& error) {
  using Kind = PowError::Kind;
  switch (error.kind) {
    case Kind::UnsupportedMode: return std::string(UNSUPPORTED_MODE);
    case Kind::ShortDifficulty: return "Insufficient bytes for difficulty";
    case Kind::NBitsOutOfRange: return "difficulty n_bits is outside the supported range";
    case Kind::HashLengthOutOfRange: return "difficulty hash length is outside the supported range";
    case Kind::ExpressHashLength: return "express proof-of-work requires the full BLAKE3 output length";
    case Kind::CompressionUnsupported: return "difficulty compression parameters are unsupported";
    case Kind::TCostOutOfRange: return "difficulty t_cost is outside the supported range";
    case Kind::PCostOutOfRange: return "difficulty p_cost is outside the supported range";
    case Kind::MCostOutOfRange: return "difficulty m_cost is outside the supported range";
    case Kind::ZeroWorkQuantum: return "relay work quantum must be greater than zero";
    case Kind::ArgonNeedsNormalMode: return "Argon2 hashing requires normal proof-of-work mode";
    case Kind::ArgonFailed: return "Argon2 hashing failed: " + error.detail;
    case Kind::WorkAboveCeiling:
      return "claimed proof-of-work " + to_decimal(error.claimed) + " exceeds the receive ceiling " +
             to_decimal(error.ceiling);
    case Kind::HashCostAboveCeiling:
      return "claimed proof-of-work hash cost " + to_decimal(error.claimed) +
             " exceeds the receive ceiling " + to_decimal(error.ceiling);
  }
  return "proof-of-work error";
}

std::expected<PowMode, PowError> pow_mode_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 0: return PowMode::Normal;
    case 1: return PowMode::Express;
    default: return std::unexpected(PowError{PowError::Kind::UnsupportedMode});
  }
}

std::expected<Difficulty, PowError> Difficulty::from_wire(platform::ByteView bytes, std::uint8_t mode) {
  if (bytes.size() < DIFFICULTY_WIRE_LEN) return std::unexpected(PowError{PowError::Kind::ShortDifficulty});
  auto parsed_mode = pow_mode_from_byte(mode);
  if (!parsed_mode) return std::unexpected(std::move(parsed_mode.error()));
  Difficulty d;
  d.t_cost = read_u32_le(bytes, 0);
  d.m_cost = read_u32_le(bytes, 4);
  d.p_cost = bytes[8];
  d.n_bits = bytes[9];
  d.hash_len_chars = bytes[10];
  d.compression_level = bytes[11];
  d.compression_type = bytes[12];
  d.express = *parsed_mode;
  if (auto valid = d.validate_runtime(); !valid) return std::unexpected(std::move(valid.error()));
  return d;
}

DifficultyWire Difficulty::to_wire() const {
  DifficultyWire wire{};
  for (int i = 0; i < 4; ++i) {
    wire[i] = static_cast<std::uint8_t>(t_cost >> (8 * i));
    wire[4 + i] = static_cast<std::uint8_t>(m_cost >> (8 * i));
  }
  wire[8] = p_cost;
  wire[9] = n_bits;
  wire[10] = hash_len_chars;
  wire[11] = compression_level;
  wire[12] = compression_type;
  return wire;
}

std::expected<void, PowError> Difficulty::validate_runtime() const {
  using Kind = PowError::Kind;
  auto fail = [](Kind kind) { return std::unexpected(PowError{kind}); };
  if (is_express()) {
    // The Argon2 costs mean nothing to a BLAKE3 search and are not looked at.
    if (n_bits == 0 || n_bits > MAX_EXPRESS_N_BITS) return fail(Kind::NBitsOutOfRange);
    if (!hash_len_in_range(*this)) return fail(Kind::HashLengthOutOfRange);
    if (hash_len_chars != MAX_HASH_LEN) return fail(Kind::ExpressHashLength);
    if (!compression_supported(*this)) return fail(Kind::CompressionUnsupported);
    return {};
  }
  if (t_cost == 0 || t_cost > MAX_T_COST) return fail(Kind::TCostOutOfRange);
  if (p_cost == 0 || p_cost > MAX_P_COST) return fail(Kind::PCostOutOfRange);
  if (m_cost < 8u * p_cost || m_cost > MAX_M_COST_KIB) return fail(Kind::MCostOutOfRange);
  if (n_bits == 0 || n_bits > MAX_NORMAL_N_BITS) return fail(Kind::NBitsOutOfRange);
  if (!hash_len_in_range(*this)) return fail(Kind::HashLengthOutOfRange);
  if (!compression_supported(*this)) return fail(Kind::CompressionUnsupported);
  return {};
}

Work two_to_the(std::uint32_t n_bits) { return n_bits >= 128 ? WORK_MAX : Work(1) << n_bits; }

Work Difficulty::integer_work() const {
  Work work = two_to_the(n_bits);
  if (is_express()) return work;
  return saturating_mul(saturating_mul(work, t_cost), m_cost);
}

std::uint64_t Difficulty::hash_cost() const {
  if (is_express()) return 0;
  return std::uint64_t{t_cost} * std::uint64_t{m_cost};
}

}  // namespace relay_lib::pow
