#pragma once
// The 32-byte value a proof of work is searched and checked over, together with the
// difficulty it was computed under (the hash means nothing without it).

#include <array>
#include <cstdint>

#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::pow {

inline constexpr std::size_t BLOCK_HASH_LEN = 32;
using HashBytes = std::array<std::uint8_t, BLOCK_HASH_LEN>;

class BlockHash {
 public:
  virtual ~BlockHash() = default;
  virtual const HashBytes& value() const = 0;
  // Hash bytes 0 to 7 as an unsigned little-endian integer.
  virtual std::uint64_t value_as_int() const = 0;
  virtual const Difficulty& diff() const = 0;
};

class Blake3Hash final : public BlockHash {
 public:
  Blake3Hash(const HashBytes& value, const Difficulty& difficulty) : value_(value), difficulty_(difficulty) {}

  const HashBytes& value() const override { return value_; }
  std::uint64_t value_as_int() const override;
  const Difficulty& diff() const override { return difficulty_; }

  bool operator==(const Blake3Hash& other) const {
    return value_ == other.value_ && difficulty_ == other.difficulty_;
  }

 private:
  HashBytes value_;
  Difficulty difficulty_;
};

inline std::uint64_t Blake3Hash::value_as_int() const {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | value_[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace relay_lib::pow
