/*
 * Picks the user's data directory from the environment, XDG_DATA_HOME before HOME, and derives the
 * default configuration path from it.
 */
#include "mesh_vpn/app_paths.hpp"

#include <cstdlib>

namespace mesh_vpn::app_paths {

namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset, so the result does not depend on the working directory.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

VpnResult<std::filesystem::path> app_directory() {
  std::optional<std::filesystem::path> base = absolute_variable("XDG_DATA_HOME");
  if (!base) {
    if (auto home = absolute_variable("HOME")) base = *home / ".local" / "share";
  }
  if (!base) return std::unexpected(VpnError::config("cannot locate the current user's application directory"));
  return *base / "KorvaneMesh" / "mesh-vpn";
}

std::filesystem::path default_config_path() {
  auto directory = app_directory();
  // The error is dropped here: the file name alone, relative to the working directory, is the
  // fallback.
  if (!directory) return std::filesystem::path(DEFAULT_CONFIG_FILE);
  return *directory / DEFAULT_CONFIG_FILE;
}

}  // namespace mesh_vpn::app_paths
