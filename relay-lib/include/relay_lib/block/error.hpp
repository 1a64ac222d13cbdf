#pragma once
// The errors of reading, mining and sizing blocks.

#include <cstdint>
#include <string>

namespace relay_lib::block {

struct BlockError {
  enum class Kind : std::uint8_t {
    Wire,  // detail: the verifier's description
    MissingDifficulty,
    Difficulty,  // detail: the proof-of-work text
    Mining,      // detail: why the search stopped
    FieldsMismatch,
    ProofMismatch,
    SizeOverflow,  // detail: the text the caller gave
  };
  Kind kind;
  std::string detail;

  BlockError(Kind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}  // NOLINT
  bool operator==(const BlockError&) const = default;
};

// The display text.
std::string to_string(const BlockError& error);

}  // namespace relay_lib::block
