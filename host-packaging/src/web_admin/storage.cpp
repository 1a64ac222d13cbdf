#include "web_admin/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/random.hpp"

namespace vantorel_host::web_admin::storage {

namespace storage_detail {

constexpr std::string_view NOT_A_LOCAL_DIRECTORY = "administration storage must be a local directory without links";
constexpr std::string_view NEEDS_PARENT = "private Vantorel files need a parent directory";
constexpr std::string_view SINGLE_COMPONENT = "private Vantorel names must be single path components";
constexpr std::string_view NOT_REGULAR = "private Vantorel files must be regular files";
constexpr std::string_view NOT_PRIVATE =
    "administration files must be private regular files owned by the current host user";
constexpr std::string_view TOO_LARGE = "administration input exceeds its size limit";
constexpr std::string_view PLAIN_DIRECTORIES = "private storage paths must name plain directories";
constexpr std::string_view MODE_TOO_LARGE = "private storage mode exceeds platform limits";

StorageError last_error() { return StorageError::system(errno); }

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string random_suffix() {
  const auto value = platform::random_u64();
  char digits[17];
  const int length = std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
  return std::string(digits, static_cast<std::size_t>(length));
}

StorageResult<void> create_directory(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    // An existing link or file is left for protect_directory to refuse by its own text.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return {};
    return std::unexpected(StorageError::system(error.value()));
  }
  return {};
}

StorageResult<void> write_all(int fd, platform::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

}  // namespace storage_detail

StorageError StorageError::system(int error) {
  return {std::error_code(error, std::system_category()).message(), error};
}

StorageResult<std::filesystem::path> establish(const std::filesystem::path& configuration_directory) {
  if (auto made = storage_detail::create_directory(configuration_directory); !made) return std::unexpected(made.error());
  if (auto kept = protect_directory(configuration_directory); !kept) return std::unexpected(kept.error());
  auto administration = configuration_directory / ADMINISTRATION_DIRECTORY;
  if (auto made = storage_detail::create_directory(administration); !made) return std::unexpected(made.error());
  if (auto kept = protect_directory(administration); !kept) return std::unexpected(kept.error());
  return administration;
}

StorageResult<void> protect_directory(const std::filesystem::path& directory) {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) return std::unexpected(storage_detail::last_error());
  if (!S_ISDIR(status.st_mode)) return std::unexpected(StorageError::text(storage_detail::NOT_A_LOCAL_DIRECTORY));
  if (::chmod(directory.c_str(), 0700) != 0) return std::unexpected(storage_detail::last_error());
  return {};
}

StorageResult<std::optional<std::vector<std::uint8_t>>> read_optional(const std::filesystem::path& file,
                                                                      std::size_t cap) {
  using Answer = std::optional<std::vector<std::uint8_t>>;
  auto opened = beneath::open_in_parent(file);
  if (!opened) {
    if (opened.error().not_found()) return Answer{};
    return std::unexpected(opened.error());
  }
  struct stat status {};
  if (::fstat(opened->file.get(), &status) != 0) return std::unexpected(storage_detail::last_error());
  if ((status.st_mode & 0777) != 0600 || status.st_uid != opened->directory_owner) {
    return std::unexpected(StorageError::text(storage_detail::NOT_PRIVATE));
  }
  std::vector<std::uint8_t> bytes(cap + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const auto got = ::read(opened->file.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(storage_detail::last_error());
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > cap) return std::unexpected(StorageError::text(storage_detail::TOO_LARGE));
  bytes.resize(have);
  return Answer(std::move(bytes));
}

StorageResult<void> write(const std::filesystem::path& directory, const std::filesystem::path& target,
                          platform::ByteView bytes) {
  if (auto kept = protect_directory(directory); !kept) return std::unexpected(kept.error());
  const auto staged = directory / (".administration-" + storage_detail::random_suffix());
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(storage_detail::last_error());
  beneath::OwnedFd owned(fd);
  StorageResult<void> outcome = storage_detail::write_all(fd, bytes);
  if (outcome && ::fsync(fd) != 0) outcome = std::unexpected(storage_detail::last_error());
  if (outcome && ::rename(staged.c_str(), target.c_str()) != 0) outcome = std::unexpected(storage_detail::last_error());
  if (!outcome) {
    struct stat status {};
    if (::lstat(staged.c_str(), &status) == 0) {
      if (::unlink(staged.c_str()) != 0) return std::unexpected(storage_detail::last_error());
    } else if (errno != ENOENT) {
      return std::unexpected(storage_detail::last_error());
    }
    return outcome;
  }
  // The rename is durable only once the directory itself is synced.
  if (auto parent = beneath::Directory::open(directory); parent) ::fsync(parent->fd());
  return {};
}

StorageResult<void> remove(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(storage_detail::last_error());
  return {};
}

namespace beneath {

StorageResult<OpenedFile> open_in_parent(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  const auto name = file.filename().string();
  if (parent.empty() || name.empty()) return std::unexpected(StorageError::text(storage_detail::NEEDS_PARENT));
  auto directory = Directory::open(parent);
  if (!directory) return std::unexpected(directory.error());
  if (!storage_detail::single_component(name)) {
    return std::unexpected(StorageError::text(storage_detail::SINGLE_COMPONENT));
  }
  const int fd = ::openat(directory->fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage_detail::last_error());
  OwnedFd owned(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(storage_detail::last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(StorageError::text(storage_detail::NOT_REGULAR));
  struct stat directory_status {};
  if (::fstat(directory->fd(), &directory_status) != 0) return std::unexpected(storage_detail::last_error());
  return OpenedFile{std::move(owned), directory_status.st_uid};
}

StorageResult<Directory> Directory::open(const std::filesystem::path& root, const std::filesystem::path& relative) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage_detail::last_error());
  OwnedFd current(fd);
  for (const auto& component : relative) {
    const auto text = component.string();
    if (component.has_root_directory() || component.has_root_name() || text == "." || text == ".." || text.empty()) {
      return std::unexpected(StorageError::text(storage_detail::PLAIN_DIRECTORIES));
    }
    if (!storage_detail::single_component(text)) {
      return std::unexpected(StorageError::text(storage_detail::SINGLE_COMPONENT));
    }
    const int next = ::openat(current.get(), text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(storage_detail::last_error());
    current = OwnedFd(next);
  }
  return Directory(std::move(current));
}

StorageResult<void> Directory::replace(std::string_view name, platform::ByteView bytes, std::uint32_t mode,
                                       std::optional<Owner> owner) const {
  if (mode > 65535) return std::unexpected(StorageError::text(storage_detail::MODE_TOO_LARGE));
  if (!storage_detail::single_component(name)) {
    return std::unexpected(StorageError::text(storage_detail::SINGLE_COMPONENT));
  }
  const std::string target(name);
  const std::string staged = ".vantorel-" + storage_detail::random_suffix();
  const mode_t bits = static_cast<mode_t>(mode & 07777);
  const int fd = ::openat(fd_.get(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return std::unexpected(storage_detail::last_error());
  OwnedFd file(fd);
  StorageResult<void> outcome;
  if (owner && ::fchown(fd, owner->user, owner->group) != 0) outcome = std::unexpected(storage_detail::last_error());
  if (outcome && ::fchmod(fd, bits) != 0) outcome = std::unexpected(storage_detail::last_error());
  if (outcome) outcome = storage_detail::write_all(fd, bytes);
  if (outcome && ::fsync(fd) != 0) outcome = std::unexpected(storage_detail::last_error());
  if (outcome && ::renameat(fd_.get(), staged.c_str(), fd_.get(), target.c_str()) != 0) {
    outcome = std::unexpected(storage_detail::last_error());
  }
  if (outcome && ::fsync(fd_.get()) != 0) outcome = std::unexpected(storage_detail::last_error());
  if (!outcome) {
    if (::unlinkat(fd_.get(), staged.c_str(), 0) != 0 && errno != ENOENT) {
      auto error = outcome.error();
      error.message += "; the staged file also remains: " + StorageError::system(errno).message;
      return std::unexpected(std::move(error));
    }
  }
  return outcome;
}

}  // namespace beneath

}  // namespace vantorel_host::web_admin::storage
