#pragma once
// Hex in the tests as the RFCs print it: pairs of digits, spaces anywhere.

#include <string>
#include <string_view>

#include "h3_probe/wire.hpp"

namespace h3_probe::test {

inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace h3_probe::test
