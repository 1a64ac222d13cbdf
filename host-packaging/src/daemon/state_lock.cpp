#include "daemon/state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace vantorel_host::daemon {

namespace state_lock_detail {

// Enough for any process id and its line end.
constexpr std::size_t PID_TEXT_MAX = 24;

Error system_error(int code, const std::filesystem::path& path) {
  return Error(std::error_code(code, std::system_category()).message() + ": " + path.string());
}

// The process id the holder wrote, when it has written one.
std::string holder_of(int fd) {
  char text[PID_TEXT_MAX] = {};
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  if (got <= 0) return {};
  long pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || pid <= 0 || end == text) return {};
  return std::to_string(pid);
}

Error refusal(const std::filesystem::path& state_directory, const std::string& pid) {
  const std::string holder = pid.empty() ? "another Vantorel host" : "another Vantorel host (process " + pid + ")";
  return Error(holder + " is already running with the state folder " + state_directory.string() +
               "; quit it first, or start this host with a --config of its own");
}

Error change_refusal(const std::filesystem::path& state_directory, const std::string& pid) {
  const std::string holder = pid.empty() ? "a Vantorel host" : "the Vantorel host (process " + pid + ")";
  return Error(holder + " is running with the state folder " + state_directory.string() +
               "; it would not see this change and would save its own settings over it. Quit it first (Quit "
               "Vantorel in its menu, systemctl --user stop " + std::string(HOST_SERVICE_UNIT) +
               ", or Ctrl+C where it runs in a terminal), then run this command again");
}

// A lock file this user cannot open is one a run as another user (root) left behind; it holds
// nothing but that run's process id.
Error unopenable(int code, const std::filesystem::path& path) {
  struct stat status {};
  if ((code == EACCES || code == EPERM) && ::lstat(path.c_str(), &status) == 0 && status.st_uid != ::geteuid()) {
    return Error("the lock file " + path.string() +
                 " belongs to another user (a Vantorel host run as that user left it); remove it, then try again");
  }
  return system_error(code, path);
}

}  // namespace state_lock_detail

std::expected<StateLock, Error> StateLock::acquire(const std::filesystem::path& state_directory) {
  return acquire_as(state_directory, Holder::Host);
}

std::expected<StateLock, Error> StateLock::acquire_for_change(const std::filesystem::path& state_directory) {
  return acquire_as(state_directory, Holder::Command);
}

std::expected<StateLock, Error> StateLock::acquire_as(const std::filesystem::path& state_directory, Holder holder) {
  using state_lock_detail::system_error;
  const std::filesystem::path path = state_directory / STATE_LOCK_FILE;
  platform::OwnedFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file.valid()) return std::unexpected(state_lock_detail::unopenable(errno, path));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(system_error(errno, path));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(Error("private Vantorel files must be regular files: " + path.string()));
  }
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      const std::string pid = state_lock_detail::holder_of(file.get());
      return std::unexpected(holder == Holder::Host ? state_lock_detail::refusal(state_directory, pid)
                                                    : state_lock_detail::change_refusal(state_directory, pid));
    }
    return std::unexpected(system_error(errno, path));
  }
  // An earlier host's id would name it to a host that starts while this holder runs.
  if (::ftruncate(file.get(), 0) != 0) return std::unexpected(system_error(errno, path));
  if (holder == Holder::Command) return StateLock(std::move(file));
  const std::string pid = std::to_string(::getpid()) + "\n";
  errno = 0;
  if (::pwrite(file.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return std::unexpected(system_error(errno == 0 ? EIO : errno, path));
  }
  return StateLock(std::move(file));
}

}  // namespace vantorel_host::daemon
