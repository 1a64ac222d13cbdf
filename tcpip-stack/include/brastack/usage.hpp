#pragma once
// A broken rule of the caller (a buffer that does not fit, mixed address families, an
// invalid socket handle) ends the process: no packet can cause one.

#include <string_view>

namespace brastack {

[[noreturn]] void usage_error(std::string_view message) noexcept;

}  // namespace brastack
