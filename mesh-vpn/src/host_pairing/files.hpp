#pragma once
// The two private files of account linking in the host's state directory: the account
// binding "vantorel-account.fb" (KMHA), the result of a completed link, which start-up, the
// administration and the Home host runtime merge into the configuration; and the pairing
// display "vantorel-pairing.fb" (KMHC), the request whose code is shown, so that a restart
// shows the same code for the same request. Both are written whole with owner-only
// permissions and read only as bounded regular files, opened without following a link,
// that grant nothing to group or others and belong to the state directory's owner.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

#include "host_pairing/snapshot.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"

namespace mesh_vpn::host_pairing {

inline constexpr std::string_view ACCOUNT_FILE_NAME = "vantorel-account.fb";
inline constexpr std::string_view DISPLAY_FILE_NAME = "vantorel-pairing.fb";
inline constexpr std::size_t LINK_FILE_MAX_BYTES = 2048;

// The fields of a binding buffer that passed verification within the reading limits.
struct BindingFields {
  std::vector<std::uint8_t> host_id;
  std::vector<std::uint8_t> host_identity;
  std::string display_name;
};
// "invalid account binding" for a buffer of fewer than 8 or more than 2048 bytes, another
// identifier than KMHA or one that fails verification.
VpnResult<BindingFields> decode_binding(platform::ByteView bytes);
// The stored request of a display buffer; none when it is not later than `now`. "invalid
// verification code state" as decode_binding, or for a code that is not four digits;
// "invalid verification request" for a registration id that is not 16 bytes or all zero.
VpnResult<std::optional<HostPairingSnapshot>> decode_display(platform::ByteView bytes, std::uint64_t now);

namespace account {

// Writes the binding of the configuration's vantorel section and identity key.
VpnResult<void> save(const std::filesystem::path& state_directory, const config::AppConfig& config);
// Sets the configuration's vantorel section from a binding made for this host's key and
// validates the configuration; an absent file changes nothing. On any failure the
// configuration is left as it was.
VpnResult<void> load(const std::filesystem::path& state_directory, config::AppConfig& config);
// The host key (its 32 verifying-key bytes) the stored binding was made for; none when there
// is no binding. A binding that cannot be read or decoded is refused naming its file.
VpnResult<std::optional<std::vector<std::uint8_t>>> bound_key(const std::filesystem::path& state_directory);

}  // namespace account

namespace display {

// Writes the snapshot's registration id, code and expiry (not its display name).
VpnResult<void> save(const std::filesystem::path& state_directory, const HostPairingSnapshot& snapshot);
// The stored request with an empty display name; none when the file is absent or expired.
VpnResult<std::optional<HostPairingSnapshot>> load(const std::filesystem::path& state_directory);
// Deletes the file; an absent file is no error.
VpnResult<void> remove(const std::filesystem::path& state_directory);

}  // namespace display

}  // namespace mesh_vpn::host_pairing
