#pragma once
// Private files, replaced whole: the new content goes into a fresh owner-only temporary
// sibling, is forced to stable storage and renamed over the target, so a reader finds either
// the old file or the whole new one. Also the removal of the saved-password files that
// older versions kept beside each configuration.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "mesh_vpn/error.hpp"
#include "platform/bytes.hpp"

namespace mesh_vpn::secret_store {

// VpnError::Config "cannot {action} {label} {path}: {system text}".
VpnError file_error(std::string_view action, std::string_view label, const std::filesystem::path& path,
                    std::string_view system_text);

// Replaces the target's content. The label names the file in messages ("VPN configuration").
// Failures before the rename name the temporary path ("write"), a failed rename the target
// ("install"); the temporary file never outlives a failure. The temporary is held locked
// until it is renamed, so remove_stale_temporaries leaves a live write alone.
VpnResult<void> write_private(const std::filesystem::path& target, platform::ByteView bytes, std::string_view label);

// Removes the temporaries that writes of the target left behind when their process died
// before the rename, except those a live write holds.
void remove_stale_temporaries(const std::filesystem::path& target);
// The same for the writes of every target in `directory`: for a folder that holds only
// private files.
void remove_stale_temporaries_in(const std::filesystem::path& directory);

// Deletes the legacy saved-password file of the configuration at config_path:
// password-<first 24 hex digits of BLAKE3(absolute path)>.toml in the application directory.
// A missing file is success.
VpnResult<void> save(const std::filesystem::path& config_path);

// The legacy file's name for an absolute configuration path.
std::string legacy_password_file_name(const std::filesystem::path& absolute_config_path);

}  // namespace mesh_vpn::secret_store
