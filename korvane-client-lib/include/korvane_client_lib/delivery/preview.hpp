#pragma once
// How identities and message ids appear in the owner's event lines: the network engine's
// preview (the first 8 bytes, cut back to a character boundary).

#include <string_view>

#include "korvane_client_lib/network/identity_preview.hpp"

namespace korvane_client_lib::delivery {

inline std::string_view preview(std::string_view text) { return network::identity_preview(text); }

}  // namespace korvane_client_lib::delivery
