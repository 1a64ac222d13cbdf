#pragma once
// The host application's own small private files: the "administration" directory beside the
// host configuration, reads bounded and limited to the host user's private regular files,
// and replacements that leave either the old or the new content after a crash. Opening goes
// through directory handles without following symbolic links. All calls block.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/owned_fd.hpp"

namespace vantorel_host::web_admin::storage {

// A fixed text, or the operating system's error behind an optional context.
struct StorageError {
  std::string message;
  int os_error = 0;  // errno when the failure came from the system

  static StorageError text(std::string_view message) { return {std::string(message), 0}; }
  static StorageError system(int error);
  bool not_found() const { return os_error == ENOENT; }
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

inline constexpr std::string_view ADMINISTRATION_DIRECTORY = "administration";

// The errors of the functions below name the file or folder they are about: the text, ": "
// and its path.

// Prepares the configuration directory (prepare_configuration_directory), creates and
// protects its "administration" subdirectory and returns the latter.
StorageResult<std::filesystem::path> establish(const std::filesystem::path& configuration_directory);
// A missing configuration folder is made, private to this user (0700). An existing one keeps
// its mode, since it may be a folder of the owner's own; it is refused when it is a link,
// belongs to another user, or others may change its entries (writable by others, sticky).
StorageResult<void> prepare_configuration_directory(const std::filesystem::path& directory);
// The folder must be a directory (not a link) of the current user; it is set to 0700.
StorageResult<void> protect_directory(const std::filesystem::path& directory);
// Makes the folder (and its missing parents) if it is missing, then protect_directory.
StorageResult<void> private_directory(const std::filesystem::path& directory);
// Removes the temporary files of write and Directory::replace that a process left in the
// directory when it died before their rename, except those a live writer holds.
void remove_stale_temporaries(const std::filesystem::path& directory);
// The file's bytes, none when it does not exist. Only a regular file with mode 0600 owned
// by its directory's owner, of at most `cap` bytes, is read.
StorageResult<std::optional<std::vector<std::uint8_t>>> read_optional(const std::filesystem::path& file,
                                                                      std::size_t cap);
// Replaces `target` (inside `directory`, which must be a directory and not a link) through a
// synced temporary file of mode 0600, held locked until its rename.
StorageResult<void> write(const std::filesystem::path& directory, const std::filesystem::path& target,
                          platform::ByteView bytes);
// Removes the file; one already gone counts as removed.
StorageResult<void> remove(const std::filesystem::path& file);

namespace beneath {

// An open descriptor, closed when dropped.
using platform::OwnedFd;

struct Owner {
  uid_t user = 0;
  gid_t group = 0;
};

struct OpenedFile {
  OwnedFd file;
  uid_t directory_owner = 0;
};

// Opens the file by name inside its parent directory, following no link.
StorageResult<OpenedFile> open_in_parent(const std::filesystem::path& file);

class Directory {
 public:
  // Opens `root` and then each component of `relative` below it, never following a link.
  static StorageResult<Directory> open(const std::filesystem::path& root, const std::filesystem::path& relative = {});
  int fd() const { return fd_.get(); }

  // Atomically replaces `name` with `bytes` (mode's low twelve bits, optional owner), then
  // syncs the directory. The temporary file is held locked until its rename.
  StorageResult<void> replace(std::string_view name, platform::ByteView bytes, std::uint32_t mode,
                              std::optional<Owner> owner = std::nullopt) const;

 private:
  explicit Directory(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace beneath

}  // namespace vantorel_host::web_admin::storage
