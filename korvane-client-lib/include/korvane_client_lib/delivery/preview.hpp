#pragma once
// How identities and message ids appear in the owner's event lines: their first 8 bytes,
// cut back to the start of the character that byte 8 falls into; shorter texts whole.

#include <string_view>

namespace korvane_client_lib::delivery {

std::string_view preview(std::string_view text);

}  // namespace korvane_client_lib::delivery
