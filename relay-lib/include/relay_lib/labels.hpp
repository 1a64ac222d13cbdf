#pragma once
// Every fixed ASCII label that this library mixes into signatures, tags, key derivation
// and hashing. Peers must use the same bytes, so each label is defined here once, with its
// length checked at compile time. Add new labels in the section of their module.

#include <cstddef>
#include <string_view>

namespace relay_lib::labels {

// A label of exactly N bytes; a wrong length fails to compile.
template <std::size_t N>
consteval std::string_view fixed(const char (&text)[N + 1]) {
  static_assert(N > 0);
  return std::string_view(text, N);
}

// crypto

// envelopes and blocks

// sessions

// proof of work

// management and configuration

}  // namespace relay_lib::labels
