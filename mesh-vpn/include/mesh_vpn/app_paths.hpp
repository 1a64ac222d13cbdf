#pragma once
// Where the engine keeps its per-user files: $XDG_DATA_HOME/KorvaneMesh/mesh-vpn, or
// $HOME/.local/share/KorvaneMesh/mesh-vpn when XDG_DATA_HOME is not usable. A variable that
// is unset, empty or relative counts as unset (a relative base would move with the working
// directory). Neither operation creates a directory.

#include <filesystem>

#include "mesh_vpn/error.hpp"

namespace mesh_vpn::app_paths {

inline constexpr std::string_view DEFAULT_CONFIG_FILE = "mesh-vpn.toml";

// VpnError::Config "cannot locate the current user's application directory" when neither
// variable is usable.
VpnResult<std::filesystem::path> app_directory();
// The application directory joined with "mesh-vpn.toml", or the bare relative
// "mesh-vpn.toml" when the directory cannot be located.
std::filesystem::path default_config_path();

}  // namespace mesh_vpn::app_paths
