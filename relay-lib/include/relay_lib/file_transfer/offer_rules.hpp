#pragma once
// What an offered file may look like: its size, chunk count, name and media type.

#include <expected>

#include "relay_lib/file_transfer/types.hpp"

namespace relay_lib::file_transfer {

// Unicode format characters (general category Cf) other than U+200C and U+200D, which
// stay allowed in names.
bool is_forbidden_name_format_character(char32_t character);

// Size, then chunk count, then name, then media type (the offer's chunk size is not an
// input here).
std::expected<void, FileTransferWireError> check_offer(const Offer& offer);

}  // namespace relay_lib::file_transfer
