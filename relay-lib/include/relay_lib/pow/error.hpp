#pragma once
// Work figures, and the errors of proof-of-work parameters, hashing and receive ceilings.

#include <cstdint>
#include <string>

namespace relay_lib::pow {

// Work figures are saturating 128-bit integers: 2^n_bits alone reaches 2^32 in express
// mode and t_cost * m_cost * 2^n_bits reaches 2^44 in normal mode, while claims read from
// the wire are compared before they are validated.
__extension__ typedef unsigned __int128 Work;

inline constexpr Work WORK_MAX = ~Work(0);

// Decimal digits of a work figure (no separators).
std::string to_decimal(Work value);

struct PowError {
  enum class Kind : std::uint8_t {
    UnsupportedMode,
    ShortDifficulty,
    NBitsOutOfRange,
    HashLengthOutOfRange,
    ExpressHashLength,
    CompressionUnsupported,
    TCostOutOfRange,
    PCostOutOfRange,
    MCostOutOfRange,
    ZeroWorkQuantum,
    ArgonNeedsNormalMode,
    ArgonFailed,           // detail: the Argon2 library's message
    WorkAboveCeiling,      // claimed, ceiling (work)
    HashCostAboveCeiling,  // claimed, ceiling (hash costs)
  };
  Kind kind;
  std::string detail{};
  Work claimed = 0;
  Work ceiling = 0;

  bool operator==(const PowError&) const = default;
};

// The display text.
std::string to_string(const PowError& error);

}  // namespace relay_lib::pow
