#pragma once
// "admin.toml": the fixed administration port, the administrator password hash and the
// passwordless local choice.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorel_host::web_admin::configuration {

inline constexpr std::uint16_t ADMINISTRATION_PORT = 58443;
inline constexpr std::size_t SETTINGS_CAP = 4096;

struct Configuration {
  std::uint16_t port = ADMINISTRATION_PORT;
  std::optional<std::string> password_hash = std::nullopt;
  bool local_without_password = false;
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The saved settings, or the defaults when there are none. A leftover "admin-password" of
// an older layout removes both files, which returns the administration to first-run setup.
std::expected<Configuration, std::string> load_local(const std::filesystem::path& directory);
std::expected<void, std::string> save_local(const std::filesystem::path& directory, const Configuration& settings);

// The TOML text save_local writes.
std::string encode(const Configuration& settings);

}  // namespace vantorel_host::web_admin::configuration
