#pragma once
// The two owner choices the Home host keeps in private TOML files of its state directory:
// the access-password verifier (no file: no access password) and whether Home file sharing
// is enabled (no file: enabled). Each file holds exactly its one key; the loads run once when
// the runtime loads, the saves on the blocking pool under the change operation's lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/watch.hpp"

namespace mesh_vpn::home_runtime {

namespace password_access {

inline constexpr std::string_view FILE_NAME = "home-access-password.toml";
inline constexpr std::string_view LABEL = "Home access password verifier";
inline constexpr std::size_t FILE_MAX_BYTES = 1024;

// The stored verifier (a PHC string, not checked here), none when no file exists. The
// runtime installs it into the Home password access, whose own errors end its load.
VpnResult<std::optional<std::string>> load_password_hash(const std::filesystem::path& state_directory);

// Writes the verifier, or removes the file (a missing file is success) when there is none.
VpnResult<void> save_password_hash(const std::filesystem::path& state_directory, std::optional<std::string_view> verifier);

}  // namespace password_access

namespace file_sharing {

inline constexpr std::string_view FILE_NAME = "home-file-sharing.toml";
inline constexpr std::string_view LABEL = "Home file sharing setting";
inline constexpr std::size_t FILE_MAX_BYTES = 256;

// The sending end of a watch holding the choice, whose receivers see every change.
VpnResult<platform::runtime::watch::Sender<bool>> load_file_sharing(const std::filesystem::path& state_directory);

VpnResult<void> save_file_sharing(const std::filesystem::path& state_directory, bool enabled);

}  // namespace file_sharing

}  // namespace mesh_vpn::home_runtime
