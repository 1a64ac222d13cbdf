#pragma once
// The debug form of a text carried by an error: the text in double quotes, with quotes and
// backslashes escaped, so that the form reads back unambiguously.

#include <string>
#include <string_view>

namespace relay_lib::util {

inline std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace relay_lib::util
