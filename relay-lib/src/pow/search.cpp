#include "relay_lib/pow/search.hpp"

#include <bit>

namespace relay_lib::pow {
namespace {

template <class Bytes>
unsigned count_from_front(const Bytes& bytes) {
  unsigned zeros = 0;
  for (std::uint8_t byte : bytes) {
    if (byte != 0) return zeros + static_cast<unsigned>(std::countl_zero(byte));
    zeros += 8;
  }
  return zeros;
}

}  // namespace

unsigned leading_zero_bits_normal(std::span<const std::uint8_t> output) {
  struct Reversed {
    std::span<const std::uint8_t> bytes;
    auto begin() const { return bytes.rbegin(); }
    auto end() const { return bytes.rend(); }
  };
  return count_from_front(Reversed{output});
}

unsigned leading_zero_bits_express(std::span<const std::uint8_t> output) { return count_from_front(output); }

}  // namespace relay_lib::pow
