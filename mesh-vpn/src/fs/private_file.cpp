#include "fs/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/held_file.hpp"
#include "platform/uuid.hpp"

namespace mesh_vpn::private_file {

namespace {

constexpr std::size_t UUID_TEXT_LENGTH = 36;

std::error_code last_error() { return {errno, std::generic_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code write_all(int fd, platform::ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// fsync on Linux flushes the data through the drive's cache, as F_FULLFSYNC does on macOS.
std::error_code full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

}  // namespace

std::expected<OpenedFile, std::error_code> OpenedFile::open_no_follow(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  return OpenedFile(fd);
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<struct stat, std::error_code> OpenedFile::status() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return std::unexpected(last_error());
  return status;
}

std::expected<std::vector<std::uint8_t>, std::error_code> OpenedFile::read_up_to(std::size_t max_bytes) const {
  std::vector<std::uint8_t> bytes(max_bytes);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd_, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, ReadFailure> read(const std::filesystem::path& path, const ReadRules& rules) {
  auto file = OpenedFile::open_no_follow(path);
  if (!file) return std::unexpected(ReadFailure{file.error().message(), file.error() == std::errc::no_such_file_or_directory});
  auto status = file->status();
  if (!status) return std::unexpected(ReadFailure{status.error().message()});
  if (!S_ISREG(status->st_mode)) return std::unexpected(ReadFailure{"not a regular file"});
  if ((rules.owner_only || rules.owner_writes_only) && status->st_uid != ::geteuid()) {
    return std::unexpected(ReadFailure{"file is not owned by the current user"});
  }
  if (rules.owner_only && (status->st_mode & 077) != 0) {
    return std::unexpected(ReadFailure{"file is readable or writable by other users"});
  }
  if (rules.owner_writes_only && (status->st_mode & 022) != 0) {
    return std::unexpected(ReadFailure{"file is writable by other users"});
  }
  auto bytes = file->read_up_to(rules.max_bytes + 1);
  if (!bytes) return std::unexpected(ReadFailure{bytes.error().message()});
  return std::move(*bytes);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  std::filesystem::path sibling = target;
  sibling.replace_extension(".tmp-" + platform::uuid::to_string(platform::uuid::random_v4()));
  return sibling;
}

std::filesystem::path marked_temporary(const std::filesystem::path& target, std::string_view marker) {
  std::filesystem::path sibling = target;
  sibling.replace_filename(target.filename().string() + std::string(marker) +
                           platform::uuid::to_string(platform::uuid::random_v4()));
  return sibling;
}

std::error_code create_held(const std::filesystem::path& path, platform::ByteView bytes,
                            const std::function<std::error_code()>& publish) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return last_error();
  if (auto error = platform::held_file::hold_created(file.get())) return error;
  if (auto error = write_all(file.get(), bytes)) return error;
  if (auto error = full_sync(file.get())) return error;
  return publish();  // the bytes are on stable storage; closing then releases the lock
}

void remove_stale_temporaries(const std::filesystem::path& target, std::string_view marker) {
  const std::string prefix = target.filename().string() + std::string(marker);
  platform::held_file::remove_unheld(target.parent_path(), [&](std::string_view name) {
    return name.starts_with(prefix) && name.size() == prefix.size() + UUID_TEXT_LENGTH &&
           platform::uuid::parse(name.substr(prefix.size())).has_value();
  });
}

bool is_temporary_sibling(std::string_view name, std::string_view stem) {
  constexpr std::string_view TEMPORARY_EXTENSION = ".tmp-";
  if (name.size() <= TEMPORARY_EXTENSION.size() + UUID_TEXT_LENGTH) return false;
  const std::string_view head = name.substr(0, name.size() - TEMPORARY_EXTENSION.size() - UUID_TEXT_LENGTH);
  const std::string_view tail = name.substr(head.size());
  return tail.starts_with(TEMPORARY_EXTENSION) && (stem.empty() || head == stem) &&
         platform::uuid::parse(tail.substr(TEMPORARY_EXTENSION.size())).has_value();
}

void sync_directory(const std::filesystem::path& directory) {
  const std::filesystem::path target = directory.empty() ? std::filesystem::path(".") : directory;
  FileDescriptor folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)full_sync(folder.get());
}

std::error_code create_parent_directories(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  return error;
}

}  // namespace mesh_vpn::private_file
