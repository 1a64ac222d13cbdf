#pragma once
// A received file's offered name made into one harmless file name.

#include <string>
#include <string_view>

namespace korvane_client_lib::file_transfer::names {

inline constexpr std::string_view FALLBACK_NAME = "received-file";
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// 1 to 255 bytes of UTF-8: format characters dropped; controls, path separators and the
// characters file systems reject turned into "_"; no leading or trailing dots or spaces;
// device names prefixed with "_"; a long name cut keeping a short extension; and never
// empty. Bytes that are not UTF-8 count as rejected characters.
std::string sanitize_received_name(std::string_view offered);

}  // namespace korvane_client_lib::file_transfer::names
