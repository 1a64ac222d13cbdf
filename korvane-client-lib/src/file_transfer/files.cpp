#include "korvane_client_lib/file_transfer/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane_client_lib::file_transfer {

namespace files_detail {

TransferError io_error(int error) { return TransferError{TransferError::Kind::Io, error}; }

}  // namespace files_detail

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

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
  return std::pair<ReceivedFile, OwnedFd>(ReceivedFile(std::move(folder), std::move(part_name), final_name),
                                          std::move(data));
}

ReceivedFile::~ReceivedFile() {
  if (!settled_ && folder_.valid()) ::unlinkat(folder_.get(), part_name_.c_str(), 0);
}

std::expected<void, int> ReceivedFile::commit() {
  if (settled_) return std::unexpected(EALREADY);
  int renamed = ::renameat2(folder_.get(), part_name_.c_str(), folder_.get(), final_name_.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without a no-replace rename: a hard link also refuses an existing name.
    renamed = ::linkat(folder_.get(), part_name_.c_str(), folder_.get(), final_name_.c_str(), 0);
    if (renamed == 0) ::unlinkat(folder_.get(), part_name_.c_str(), 0);
  }
  if (renamed != 0) return std::unexpected(errno);
  settled_ = true;
  ::fsync(folder_.get());
  return {};
}

}  // namespace korvane_client_lib::file_transfer
