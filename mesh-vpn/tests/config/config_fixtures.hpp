#pragma once
// File helpers and the golden configuration files.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mesh_vpn/config.hpp"

namespace mesh_vpn::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned permission_bits(const std::filesystem::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

inline std::filesystem::path golden(const std::string& name) {
  return std::filesystem::path(VANTOREL_TEST_DATA_DIR) / "config" / name;
}

// A copy of a golden file in the folder, owned by this process's user and writable by it
// alone, as loading requires whoever checked the sources out.
inline std::filesystem::path installed_golden(const std::filesystem::path& folder, const std::string& name) {
  const auto copy = folder / ("installed-" + name);
  std::filesystem::copy_file(golden(name), copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms(0644));
  return copy;
}

// A user id that no account has, to own files that are another user's.
inline uid_t unused_uid() {
  uid_t uid = 54'321;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// Names in the folder other than the given ones (stray temporary siblings, for one).
inline std::vector<std::string> other_entries(const std::filesystem::path& folder,
                                              std::initializer_list<std::string> expected) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
  }
  return out;
}

// A gateway configuration that passes every check.
inline config::AppConfig plain_gateway() {
  config::AppConfig out;
  out.mode = config::VpnMode::Gateway;
  return out;
}

inline std::string check_text(const VpnResult<void>& result) { return result ? "ok" : to_string(result.error()); }

}  // namespace mesh_vpn::testing
