#pragma once
// The downloads folder of Home file sharing: where it is, how a verified download takes its
// final name there (commit), how an unfinished download's part file goes (discard), and the
// sweep of part files an earlier run left behind. Every call is blocking file-system work:
// run it on the blocking pool.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "relay_lib/file_transfer/types.hpp"

namespace mesh_vpn::sharing::storage {

using relay_lib::file_transfer::TransferId;

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::sharing::storage";
inline constexpr std::string_view PART_MARKER = ".vantorel-part";
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
// Number markers " (1)" to " (99)" before the transfer-id marker.
inline constexpr unsigned MAX_NUMBER_MARKER = 99;

// "." + the transfer id's 32 lowercase hexadecimal digits + PART_MARKER: hidden, and
// recognisable by the sweep.
std::string part_file_name(const TransferId& transfer);

// The download folder the platform names for the user (XDG_DOWNLOAD_DIR, from the
// environment or from the user-dirs file), else HOME/Downloads, else nothing. Relative or
// empty values count as unset.
std::optional<std::filesystem::path> user_downloads_folder();

class DownloadsStorage {
 public:
  explicit DownloadsStorage(std::optional<std::filesystem::path> configured = std::nullopt)
      : configured_(std::move(configured)) {}

  // The configured folder, else the user's; created with its parents when missing; nothing
  // when none can be found or created.
  std::optional<std::filesystem::path> directory() const;
  // Removes the part files in the folder that no other holder keeps locked.
  void sweep_stale_parts() const;

 private:
  std::optional<std::filesystem::path> configured_;
};

// An offered name after sanitising, split before its extension when it has one (a dot at
// any position but the first).
class ReceivedName {
 public:
  explicit ReceivedName(std::string sanitized);
  // The name with `marker` before the extension, cut at a character boundary to at most 255
  // bytes; the extension is dropped into the stem when it leaves no room.
  std::string with_marker(std::string_view marker) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<std::size_t> split_;
};

// Moves the part file into `folder` under the first free name of: the sanitised offered
// name, the name with " (1)" to " (99)", the name with " (<transfer id>)". The name is
// reserved by an exclusive create before the rename replaces the reservation, so two commits
// never take one name. When all 101 exist: an already-exists error; the part file stays.
std::expected<std::filesystem::path, std::error_code> commit(const std::filesystem::path& part,
                                                              const std::filesystem::path& folder,
                                                              std::string_view offered_name,
                                                              const TransferId& transfer);

// Removes the file; a missing one is fine, any other failure is logged.
void discard(const std::filesystem::path& path);

}  // namespace mesh_vpn::sharing::storage
