#pragma once
// The gate in front of the TOML library. toml++ limits nested arrays and inline tables but
// not dotted keys or table headers, and it builds (and frees) one level per key step
// recursively, so a text of a few kilobytes can exhaust the stack. This scan walks the
// text's structure once, without building anything, and refuses a text that is too long
// or nests too deep before toml++ ever sees it.

#include <optional>
#include <string_view>

#include "platform/toml_text/read_error.hpp"

namespace platform::toml_text::toml_nesting {

// The reader's text for a text that is not TOML, whoever finds out.
inline constexpr std::string_view NOT_TOML = "the text is not a valid TOML document";

// Nothing when the text is within MAX_DOCUMENT_BYTES and every value lies within
// MAX_NESTING_DEPTH levels; otherwise the read error, placed where the scan stopped. A text
// whose structure the scan cannot follow is not TOML and gets the reader's syntax text.
std::optional<ReadError> check(std::string_view text);

}  // namespace platform::toml_text::toml_nesting
