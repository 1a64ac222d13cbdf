#pragma once
// The engine's owner-facing lines: each "{}" of the pattern takes the next argument, texts
// as they are and integers in decimal.

#include <array>
#include <concepts>
#include <string>
#include <string_view>

namespace korvane_client_lib::network {

namespace format_line_detail {

inline std::string piece(std::string_view text) { return std::string(text); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string piece(T value) {
  return std::to_string(value);
}

}  // namespace format_line_detail

template <class... Args>
std::string format_line(std::string_view pattern, const Args&... args) {
  const std::array<std::string, sizeof...(Args)> pieces{format_line_detail::piece(args)...};
  std::string line;
  line.reserve(pattern.size() + 32 * sizeof...(Args));
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < pieces.size()) {
      line += pieces[next++];
      ++i;
    } else {
      line += pattern[i];
    }
  }
  return line;
}

}  // namespace korvane_client_lib::network
