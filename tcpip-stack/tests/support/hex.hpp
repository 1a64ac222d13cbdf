#pragma once
// Hex text with blanks, for packets written out in tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hex.hpp"

namespace brastack_test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n') compact += c;
  }
  return platform::hex_decode(compact).value();
}

}  // namespace brastack_test
