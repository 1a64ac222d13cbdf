#pragma once
// QR codes of the administration page (invitations, the connection code, the host identity)
// as SVG documents: error correction M, black on white, a quiet zone of four modules, and a
// module size that makes the image at least 320 pixels wide.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/runtime/task.hpp"

namespace vantorel_host::web_admin::qr {

inline constexpr std::size_t MINIMUM_PIXELS = 320;
inline constexpr std::size_t QUIET_MODULES = 4;

enum class Error : std::uint8_t { TooLong, Interrupted };

std::expected<std::string, Error> render_svg(std::string_view text);
// The same, on the blocking pool.
platform::runtime::Task<std::expected<std::string, Error>> svg(std::string text);

}  // namespace vantorel_host::web_admin::qr
