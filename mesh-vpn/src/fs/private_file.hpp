#pragma once
// The file-system steps of the engine's private files: reading without following a final
// symbolic link, exclusive owner-only creation, full synchronisation, temporary siblings and
// the removal of those a crash left.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"

namespace mesh_vpn::private_file {

struct ReadFailure {
  std::string text;  // the system's text, or ours for a refused file
  bool missing = false;
};

struct ReadRules {
  std::size_t max_bytes = 0;       // longer files read as max_bytes + 1 bytes; the caller refuses them
  bool owner_only = false;         // owned by the effective user, no group or other permission bits
  bool owner_writes_only = false;  // owned by the effective user, no group or other write bits
};

// A file opened for reading without following a final symbolic link (and without blocking on
// a FIFO planted at the path), so that the checks of its status and the read are of the same
// file.
class OpenedFile {
 public:
  static std::expected<OpenedFile, std::error_code> open_no_follow(const std::filesystem::path& path);
  OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();

  std::expected<struct stat, std::error_code> status() const;
  // The file's bytes from the current position to its end, or the first max_bytes of them.
  std::expected<std::vector<std::uint8_t>, std::error_code> read_up_to(std::size_t max_bytes) const;

 private:
  explicit OpenedFile(int fd) : fd_(fd) {}
  int fd_;
};

// The file's bytes, read without following a final symbolic link; only a regular file is read.
std::expected<std::vector<std::uint8_t>, ReadFailure> read(const std::filesystem::path& path, const ReadRules& rules);

// The target's sibling with its last extension replaced by "tmp-" and a fresh UUID:
// mesh-vpn.toml -> mesh-vpn.tmp-<uuid>, token -> token.tmp-<uuid>.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// A temporary sibling that start-up can tell from every other file: the target's whole file
// name, `marker` and a fresh UUID (mesh-vpn.key -> mesh-vpn.key<marker><uuid>).
std::filesystem::path marked_temporary(const std::filesystem::path& target, std::string_view marker);

// Creates the file exclusively (an existing file or link fails) with permission bits 0600,
// writes the bytes and synchronises them to stable storage, under an exclusive lock (flock)
// on the new file that is held until publish() has run, so that a start-up's removal of stale
// temporaries never takes a file that a live writer holds. publish() moves or links the file to its final name. A file that a start-up removed
// between its creation and the lock gives std::errc::resource_unavailable_try_again, with
// nothing published: try again under a new name. Nothing is removed on failure.
std::error_code create_held(const std::filesystem::path& path, platform::ByteView bytes,
                            const std::function<std::error_code()>& publish);

// Removes the regular files beside the target named as marked_temporary names them that no
// writer holds: what a crash left before or during publication. Best effort.
void remove_stale_temporaries(const std::filesystem::path& target, std::string_view marker);

// Whether `name` is one temporary_sibling gives: of a target with that stem (the name without
// its last extension), or of any target for an empty stem.
bool is_temporary_sibling(std::string_view name, std::string_view stem);

// Synchronises a directory so that a rename or link inside it survives a crash; best effort.
void sync_directory(const std::filesystem::path& directory);

// The path's parent and its missing ancestors (mode 0777 less the umask); nothing to do for
// a path without a parent.
std::error_code create_parent_directories(const std::filesystem::path& path);

}  // namespace mesh_vpn::private_file
