/*
 * Replaces a record so that its final name holds either the previous content or the complete new
 * one, and answers the status and self-test calls with fixed Unsupported errors. A publication
 * runs through encoding, an exclusive pending file, fsync, rename and a directory fsync, in that
 * order. FileHandle owns each descriptor, so early returns close it.
 */
#include "management/updater_ipc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime/blocking.hpp"

namespace mesh_vpn::management::updater_ipc {

namespace rv = relay_lib::vpn_management;

namespace ipc_detail {

// Must run directly after the failed call; the return statements below evaluate it before a
// FileHandle destructor can change errno.
IoError last_error() { return IoError::system(std::error_code(errno, std::generic_category())); }

IoResult<void> write_all(int fd, platform::ByteView bytes) {
  std::size_t written = 0;
  // Writes may be partial: if 60 of 100 bytes are taken, the next call starts at offset 60 with 40
  // left.
  while (written < bytes.size()) {
    const ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) return std::unexpected(last_error());
    // Without this exit, a write returning 0 would be repeated endlessly.
    if (step == 0) return std::unexpected(IoError{IoError::Kind::Other, "write accepted no bytes", {}});
    written += static_cast<std::size_t>(step);
  }
  return {};
}

}  // namespace ipc_detail

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // A self-move would otherwise close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<FileHandle> open_regular(const std::filesystem::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(ipc_detail::last_error());
  struct stat status {};
  // Checking the descriptor, not the path, describes the file actually opened even if the path is
  // replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) return std::unexpected(ipc_detail::last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(IoError{IoError::Kind::Other, "update path is not a regular file", {}});
  return file;
}

IoResult<void> sync_directory(const std::filesystem::path& directory) {
  FileHandle handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle) return std::unexpected(ipc_detail::last_error());
  if (::fsync(handle.get()) != 0) return std::unexpected(ipc_detail::last_error());
  return {};
}

IoResult<void> publish_record(const std::filesystem::path& directory, std::string_view name,
                              const rv::UpdateLifecycleRecord& record) {
  // Encoding first means an unencodable record leaves no pending file behind.
  const auto bytes = rv::encode_lifecycle_record(record);
  if (!bytes) {
    return std::unexpected(IoError{IoError::Kind::Other, std::string(rv::to_string(bytes.error())), {}});
  }
  const std::filesystem::path pending = directory / PENDING_RECORD_NAME;
  FileHandle file(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(ipc_detail::last_error());
  if (auto written = ipc_detail::write_all(file.get(), *bytes); !written) return written;
  // Content must be on storage before the rename, or a crash could leave the final name on an
  // incomplete record.
  if (::fsync(file.get()) != 0) return std::unexpected(ipc_detail::last_error());
  if (::rename(pending.c_str(), (directory / name).c_str()) != 0) return std::unexpected(ipc_detail::last_error());
  // If this fails, the error is returned although the record already stands under its final name.
  return sync_directory(directory);
}

platform::runtime::Task<IoResult<rv::UpdateLifecycleRecord>> root_status() {
  auto job = platform::runtime::spawn_blocking([]() -> IoResult<rv::UpdateLifecycleRecord> {
    return std::unexpected(IoError{IoError::Kind::Unsupported, "VPN updater requires Linux", {}});
  });
  auto joined = co_await std::move(job);
  // The outer result tells whether the blocking job completed, the inner one carries its answer.
  if (!joined) co_return std::unexpected(IoError{IoError::Kind::Other, "background task failed", {}});
  co_return std::move(*joined);
}

IoResult<rv::ReleaseVersion> probe_release(const std::filesystem::path&, const rv::ArtifactManifest&) {
  return std::unexpected(IoError{IoError::Kind::Unsupported, "candidate self-test is unsupported on this platform", {}});
}

IoResult<void> write_self_test() {
  return std::unexpected(IoError{IoError::Kind::Unsupported, "VPN update self-test is unsupported on this platform", {}});
}

}  // namespace mesh_vpn::management::updater_ipc
