#include "mesh_vpn/secret_store.hpp"

#include <unistd.h>

#include "fs/private_file.hpp"
#include "mesh_vpn/app_paths.hpp"
#include "platform/blake3.hpp"
#include "platform/held_file.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace mesh_vpn::secret_store {

namespace {

constexpr std::size_t LEGACY_DIGEST_DIGITS = 24;

}  // namespace

VpnError file_error(std::string_view action, std::string_view label, const std::filesystem::path& path,
                    std::string_view system_text) {
  return VpnError::config("cannot " + std::string(action) + " " + std::string(label) + " " + path.string() + ": " +
                          std::string(system_text));
}

VpnResult<void> write_private(const std::filesystem::path& target, platform::ByteView bytes, std::string_view label) {
  std::filesystem::path temporary;
  std::error_code written;
  std::error_code renamed;
  for (int attempt = 0; attempt < platform::held_file::CREATE_ATTEMPTS; ++attempt) {
    temporary = private_file::temporary_sibling(target);
    renamed = {};
    written = private_file::create_held(temporary, bytes, [&] {
      std::filesystem::rename(temporary, target, renamed);
      return renamed;
    });
    if (written != std::errc::resource_unavailable_try_again) break;
  }
  if (written) {
    // An exclusive creation that failed with EEXIST created nothing of ours.
    if (written != std::errc::file_exists) ::unlink(temporary.c_str());
    if (renamed) return std::unexpected(file_error("install", label, target, renamed.message()));
    return std::unexpected(file_error("write", label, temporary, written.message()));
  }
  // Without this the rename itself may not survive a crash.
  private_file::sync_directory(target.parent_path());
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string stem = target.stem().string();
  platform::held_file::remove_unheld(target.parent_path(), [&](std::string_view name) {
    return private_file::is_temporary_sibling(name, stem);
  });
}

void remove_stale_temporaries_in(const std::filesystem::path& directory) {
  platform::held_file::remove_unheld(directory, [](std::string_view name) {
    return private_file::is_temporary_sibling(name, {});
  });
}

std::string legacy_password_file_name(const std::filesystem::path& absolute_config_path) {
  const platform::blake3::Hash digest =
      platform::blake3::hash(platform::as_bytes(platform::lossy_utf8(absolute_config_path.native())));
  return "password-" + platform::hex_encode(digest).substr(0, LEGACY_DIGEST_DIGITS) + ".toml";
}

VpnResult<void> save(const std::filesystem::path& config_path) {
  std::filesystem::path absolute = config_path;
  if (!config_path.is_absolute()) {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error) return std::unexpected(VpnError::config("cannot resolve config path: " + error.message()));
    absolute = current / config_path;
  }
  auto directory = app_paths::app_directory();
  if (!directory) return std::unexpected(std::move(directory.error()));
  const std::filesystem::path legacy = *directory / legacy_password_file_name(absolute);
  if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(VpnError::config("cannot remove saved password " + legacy.string() + ": " +
                                            std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

}  // namespace mesh_vpn::secret_store
