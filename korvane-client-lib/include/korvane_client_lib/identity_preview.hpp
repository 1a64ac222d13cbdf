#pragma once
// Identities, relay keys, circuit ids and message ids appear in lines shortened to a
// preview: their first 8 bytes, cut back to the start of a character when byte 8 falls
// inside one, or the whole text when it is that short. The engine's lines and the delivery
// events both use it, so it lies below both.

#include <cstddef>
#include <string_view>

namespace korvane_client_lib {

inline constexpr std::size_t PREVIEW_BYTES = 8;

// A view into `text`.
std::string_view identity_preview(std::string_view text);

}  // namespace korvane_client_lib
