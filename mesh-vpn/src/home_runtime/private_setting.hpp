#pragma once
// The Home host's small settings files: read only when they are plainly private to the user
// (no link followed, a regular file with permission bits exactly 0600), with a byte limit.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/error.hpp"

namespace mesh_vpn::home_runtime::private_setting {

// The file's text; none when it does not exist. Otherwise a configuration error: the storage
// error when opening, reading its status or its content fails (content that is not UTF-8
// included), "<path> must be a private regular file" for another kind of file or other
// permission bits (set-id and sticky bits aside), "<path> exceeds its size limit" above
// max_bytes.
VpnResult<std::optional<std::string>> read_private_setting(const std::filesystem::path& path, std::size_t max_bytes,
                                                           std::string_view label);

// VpnError::Config "cannot access <label> <path>: <cause>".
VpnError storage_error(std::string_view label, const std::filesystem::path& path, std::string_view cause);

}  // namespace mesh_vpn::home_runtime::private_setting
