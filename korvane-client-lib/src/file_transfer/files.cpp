#include "file_transfer/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvane_client_lib::file_transfer {

namespace files_detail {

TransferError io_error(int error) { return TransferError{TransferError::Kind::Io, error}; }

// Whether `name` in `folder`, not followed if it is a link, is the file open as `file`.
bool names_file(int folder, const std::string& name, int file) {
  struct stat named {};
  struct stat open {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(file, &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Links the open `file` as `name` in `folder`, never over an existing name. The link is
// made from the descriptor, so it is the file written whatever its own name now holds; a
// file whose last name was removed cannot be linked again (ENOENT).
int link_open_file(int file, int folder, const std::string& name) {
  const std::string own = "/proc/self/fd/" + std::to_string(file);
  if (::linkat(AT_FDCWD, own.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  // Without /proc mounted, the same from the descriptor itself where the process may.
  return ::linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH);
}

}  // namespace files_detail

std::expected<std::pair<OwnedFd, std::uint64_t>, TransferError> open_source(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot stall the open.
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::unexpected(files_detail::io_error(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(files_detail::io_error(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(TransferError{TransferError::Kind::NotSeekable});
  return std::pair<OwnedFd, std::uint64_t>(std::move(file), static_cast<std::uint64_t>(status.st_size));
}

std::expected<std::pair<ReceivedFile, OwnedFd>, TransferError> ReceivedFile::create(
    const std::filesystem::path& destination, const TransferId& id) {
  const std::string final_name = destination.filename();
  if (final_name.empty() || final_name == "." || final_name == "..") {
    return std::unexpected(files_detail::io_error(EINVAL));
  }
  std::filesystem::path folder_path = destination.parent_path();
  if (folder_path.empty()) folder_path = ".";
  OwnedFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(files_detail::io_error(errno));
  struct stat existing {};
  if (::fstatat(folder.get(), final_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(files_detail::io_error(EEXIST));
  }
  std::string part_name = ".korvane-" + id.to_string() + ".part";
  OwnedFd data(::openat(folder.get(), part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!data.valid()) return std::unexpected(files_detail::io_error(errno));
  OwnedFd written(::fcntl(data.get(), F_DUPFD_CLOEXEC, 0));
  if (!written.valid()) {
    const int error = errno;
    ::unlinkat(folder.get(), part_name.c_str(), 0);
    return std::unexpected(files_detail::io_error(error));
  }
  return std::pair<ReceivedFile, OwnedFd>(
      ReceivedFile(std::move(folder), std::move(written), std::move(part_name), final_name), std::move(data));
}

std::expected<std::pair<ReceivedFile, OwnedFd>, TransferError> ReceivedFile::create_part(
    const std::filesystem::path& part) {
  std::string part_name = part.filename();
  if (part_name.empty() || part_name == "." || part_name == "..") {
    return std::unexpected(files_detail::io_error(EINVAL));
  }
  std::filesystem::path folder_path = part.parent_path();
  if (folder_path.empty()) folder_path = ".";
  OwnedFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(files_detail::io_error(errno));
  OwnedFd data(::openat(folder.get(), part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!data.valid()) return std::unexpected(files_detail::io_error(errno));
  // The lock goes with the open file, so it holds while either descriptor is open.
  OwnedFd written(::fcntl(data.get(), F_DUPFD_CLOEXEC, 0));
  if (!written.valid() || ::flock(data.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), part_name.c_str(), 0);
    return std::unexpected(files_detail::io_error(error));
  }
  return std::pair<ReceivedFile, OwnedFd>(
      ReceivedFile(std::move(folder), std::move(written), std::move(part_name), std::string()), std::move(data));
}

ReceivedFile::~ReceivedFile() {
  if (!settled_ && files_detail::names_file(folder_.get(), part_name_, written_.get())) {
    ::unlinkat(folder_.get(), part_name_.c_str(), 0);
  }
}

std::expected<void, int> ReceivedFile::commit() {
  if (settled_) return std::unexpected(EALREADY);
  if (final_name_.empty()) {
    // The owner moved the file written into place; nothing is left to name or remove.
    settled_ = true;
    return {};
  }
  if (files_detail::link_open_file(written_.get(), folder_.get(), final_name_) == 0) {
    settled_ = true;
    if (files_detail::names_file(folder_.get(), part_name_, written_.get())) {
      ::unlinkat(folder_.get(), part_name_.c_str(), 0);
    }
    ::fsync(folder_.get());
    return {};
  }
  if (errno == EEXIST) return std::unexpected(EEXIST);
  // File systems without hard links: the part file's name is renamed instead, and only while
  // it still refers to the file written, never a link or another file put in its place.
  if (!files_detail::names_file(folder_.get(), part_name_, written_.get())) return std::unexpected(ENOENT);
  const int renamed =
      ::renameat2(folder_.get(), part_name_.c_str(), folder_.get(), final_name_.c_str(), RENAME_NOREPLACE);
  if (renamed != 0) return std::unexpected(errno);
  settled_ = true;
  ::fsync(folder_.get());
  return {};
}

}  // namespace korvane_client_lib::file_transfer
