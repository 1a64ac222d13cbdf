#include "web_admin/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/held_file.hpp"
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
constexpr std::string_view FOREIGN_STORAGE = "administration storage must belong to the current host user";
constexpr std::string_view FOREIGN_CONFIGURATION = "belongs to another user; choose a folder of your own with --config";
constexpr std::string_view SHARED_CONFIGURATION =
    "can be changed by other users; choose a folder of your own with --config";
constexpr std::string_view ADMINISTRATION_PREFIX = ".administration-";
constexpr std::string_view REPLACE_PREFIX = ".vantorel-";
constexpr std::size_t MAX_SUFFIX_DIGITS = 16;

StorageError last_error() { return StorageError::system(errno); }

// The error naming the file or folder it is about.
StorageError about(StorageError error, const std::filesystem::path& path) {
  error.message += ": " + path.string();
  return error;
}

// A temporary name of `prefix` and a random suffix, as random_suffix() writes it.
bool is_staged_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  return !digits.empty() && digits.size() <= MAX_SUFFIX_DIGITS &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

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

// The folder's metadata, refusing anything but a directory (a link included).
StorageResult<struct stat> local_directory(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(about(last_error(), path));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(about(StorageError::text(NOT_A_LOCAL_DIRECTORY), path));
  return status;
}

// Makes the folder (and its missing parents, mode 0777 less the umask) private to this user.
// False when it already existed: it is then not this host's to change.
StorageResult<bool> make_private_directory(const std::filesystem::path& path) {
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(about(StorageError::system(error.value()), path.parent_path()));
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(about(last_error(), path));
  }
  // The creation mask may have taken owner bits away.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(about(last_error(), path));
  return true;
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

struct Staged {
  std::string name;
  platform::OwnedFd file;
};

// A new file for writing, named `prefix` and a random suffix, held until its descriptor
// closes so that remove_stale_temporaries leaves it alone. Begun again under a new name when
// a start-up removed it as stale before it was held.
StorageResult<Staged> create_staged(int directory_fd, std::string_view prefix, mode_t mode) {
  for (int attempt = 1;; ++attempt) {
    Staged staged{std::string(prefix) + random_suffix(), {}};
    staged.file = platform::OwnedFd(
        ::openat(directory_fd, staged.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!staged.file.valid()) return std::unexpected(last_error());
    const std::error_code held = platform::held_file::hold_created(staged.file.get());
    if (!held) return staged;
    if (held != std::errc::resource_unavailable_try_again) {
      ::unlinkat(directory_fd, staged.name.c_str(), 0);
      return std::unexpected(StorageError::system(held.value()));
    }
    if (attempt == platform::held_file::CREATE_ATTEMPTS) {
      return std::unexpected(StorageError::system(held.value()));
    }
  }
}

}  // namespace storage_detail

StorageError StorageError::system(int error) {
  return {std::error_code(error, std::system_category()).message(), error};
}

StorageResult<std::filesystem::path> establish(const std::filesystem::path& configuration_directory) {
  if (auto made = prepare_configuration_directory(configuration_directory); !made) return std::unexpected(made.error());
  auto administration = configuration_directory / ADMINISTRATION_DIRECTORY;
  if (auto made = private_directory(administration); !made) return std::unexpected(made.error());
  return administration;
}

StorageResult<void> private_directory(const std::filesystem::path& directory) {
  if (auto made = storage_detail::make_private_directory(directory); !made)
    return std::unexpected(made.error());
  return protect_directory(directory);
}

StorageResult<void> prepare_configuration_directory(const std::filesystem::path& directory) {
  auto made = storage_detail::make_private_directory(directory);
  if (!made) return std::unexpected(made.error());
  if (*made) return {};
  auto status = storage_detail::local_directory(directory);
  if (!status) return std::unexpected(status.error());
  const std::string named = "host configuration folder " + directory.string() + " ";
  if (status->st_uid != ::geteuid()) {
    return std::unexpected(StorageError::text(named + std::string(storage_detail::FOREIGN_CONFIGURATION)));
  }
  if ((status->st_mode & (S_IWOTH | S_ISVTX)) != 0) {
    return std::unexpected(StorageError::text(named + std::string(storage_detail::SHARED_CONFIGURATION)));
  }
  return {};
}

StorageResult<void> protect_directory(const std::filesystem::path& directory) {
  using storage_detail::about;
  auto status = storage_detail::local_directory(directory);
  if (!status) return std::unexpected(status.error());
  if (status->st_uid != ::geteuid()) {
    return std::unexpected(about(StorageError::text(storage_detail::FOREIGN_STORAGE), directory));
  }
  if (::chmod(directory.c_str(), 0700) != 0) return std::unexpected(about(storage_detail::last_error(), directory));
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& directory) {
  platform::held_file::remove_unheld(directory, [](std::string_view name) {
    return storage_detail::is_staged_name(name, storage_detail::ADMINISTRATION_PREFIX) ||
           storage_detail::is_staged_name(name, storage_detail::REPLACE_PREFIX);
  });
}

StorageResult<std::optional<std::vector<std::uint8_t>>> read_optional(const std::filesystem::path& file,
                                                                      std::size_t cap) {
  using Answer = std::optional<std::vector<std::uint8_t>>;
  using storage_detail::about;
  auto opened = beneath::open_in_parent(file);
  if (!opened) {
    if (opened.error().not_found()) return Answer{};
    return std::unexpected(about(opened.error(), file));
  }
  struct stat status {};
  if (::fstat(opened->file.get(), &status) != 0) return std::unexpected(about(storage_detail::last_error(), file));
  if ((status.st_mode & 0777) != 0600 || status.st_uid != opened->directory_owner) {
    return std::unexpected(about(StorageError::text(storage_detail::NOT_PRIVATE), file));
  }
  std::vector<std::uint8_t> bytes(cap + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const auto got = ::read(opened->file.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(about(storage_detail::last_error(), file));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > cap) return std::unexpected(about(StorageError::text(storage_detail::TOO_LARGE), file));
  bytes.resize(have);
  return Answer(std::move(bytes));
}

StorageResult<void> write(const std::filesystem::path& directory, const std::filesystem::path& target,
                          platform::ByteView bytes) {
  using storage_detail::about;
  // The folder is checked, never made private here: the configuration folder may be one the
  // host did not make.
  if (auto local = storage_detail::local_directory(directory); !local) return std::unexpected(local.error());
  auto parent = beneath::Directory::open(directory);
  if (!parent) return std::unexpected(about(parent.error(), directory));
  auto staged = storage_detail::create_staged(parent->fd(), storage_detail::ADMINISTRATION_PREFIX, 0600);
  if (!staged) return std::unexpected(about(staged.error(), target));
  const auto staged_path = directory / staged->name;
  const int fd = staged->file.get();
  StorageResult<void> outcome = storage_detail::write_all(fd, bytes);
  if (outcome && ::fsync(fd) != 0) outcome = std::unexpected(storage_detail::last_error());
  if (outcome && ::rename(staged_path.c_str(), target.c_str()) != 0) {
    outcome = std::unexpected(storage_detail::last_error());
  }
  if (!outcome) {
    struct stat status {};
    if (::lstat(staged_path.c_str(), &status) == 0) {
      if (::unlink(staged_path.c_str()) != 0) return std::unexpected(about(storage_detail::last_error(), staged_path));
    } else if (errno != ENOENT) {
      return std::unexpected(about(storage_detail::last_error(), staged_path));
    }
    return std::unexpected(about(outcome.error(), target));
  }
  // The rename is durable only once the directory itself is synced.
  ::fsync(parent->fd());
  return {};
}

StorageResult<void> remove(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(storage_detail::about(storage_detail::last_error(), file));
  }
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
  const mode_t bits = static_cast<mode_t>(mode & 07777);
  auto created = storage_detail::create_staged(fd_.get(), storage_detail::REPLACE_PREFIX, bits);
  if (!created) return std::unexpected(created.error());
  const std::string& staged = created->name;
  const int fd = created->file.get();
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
