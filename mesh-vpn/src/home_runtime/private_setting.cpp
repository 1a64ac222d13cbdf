/*
 * Reads a small private settings file into a string and words its storage errors. The file is
 * opened first and then judged by its type, permissions, size and encoding in that order, so
 * content is read only after the file has passed as private.
 */
#include "home_runtime/private_setting.hpp"

#include "fs/private_file.hpp"
#include "platform/utf8.hpp"

namespace mesh_vpn::home_runtime::private_setting {

namespace private_setting_detail {

// Masks off the file type and special bits: mode 0100600 gives 0600 and passes, while 0100640
// gives 0640 and is refused.
constexpr mode_t PERMISSION_BITS = 0777;
constexpr mode_t OWNER_READ_WRITE = 0600;

}  // namespace private_setting_detail

VpnError storage_error(std::string_view label, const std::filesystem::path& path, std::string_view cause) {
  return VpnError::config("cannot access " + std::string(label) + " " + path.string() + ": " + std::string(cause));
}

VpnResult<std::optional<std::string>> read_private_setting(const std::filesystem::path& path, std::size_t max_bytes,
                                                           std::string_view label) {
  using namespace private_setting_detail;
  auto file = private_file::OpenedFile::open_no_follow(path);
  if (!file) {
    // Only a missing file counts as unset; other open failures, such as denied access, are errors.
    if (file.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(storage_error(label, path, file.error().message()));
  }
  // The status is asked of the opened file, not looked up by path again.
  auto status = file->status();
  if (!status) return std::unexpected(storage_error(label, path, status.error().message()));
  if (!S_ISREG(status->st_mode) || (status->st_mode & PERMISSION_BITS) != OWNER_READ_WRITE) {
    return std::unexpected(VpnError::config(path.string() + " must be a private regular file"));
  }
  // One extra byte tells a full file from an oversized one: with a limit of 4096, reading 4096
  // bytes passes and 4097 is over.
  auto bytes = file->read_up_to(max_bytes + 1);
  if (!bytes) return std::unexpected(storage_error(label, path, bytes.error().message()));
  // The size first: a read cut at the limit may split a character.
  if (bytes->size() > max_bytes) return std::unexpected(VpnError::config(path.string() + " exceeds its size limit"));
  if (!platform::is_valid_utf8(*bytes)) return std::unexpected(storage_error(label, path, "content is not valid UTF-8"));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace mesh_vpn::home_runtime::private_setting
