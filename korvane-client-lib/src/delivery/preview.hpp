#pragma once
// How identities and message ids appear in the owner's event lines: the identity preview
// the engine's lines use too (the first 8 bytes, cut back to a character boundary).

#include <string_view>

#include "korvane_client_lib/identity_preview.hpp"

namespace korvane_client_lib::delivery {

inline std::string_view preview(std::string_view text) { return identity_preview(text); }

}  // namespace korvane_client_lib::delivery
