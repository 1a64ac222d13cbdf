#include "daemon/state_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <system_error>

#include "platform/log.hpp"

namespace vantorel_host::daemon {

namespace state_lock_detail {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "vantorel_host::daemon";
// Enough for a process id, the longest role and the line's end; a longer text names nobody.
constexpr std::size_t HOLDER_TEXT_MAX_BYTES = 64;
// A waiting host looks again at least this often: a lock let go without closing the file
// (or an event the watch missed) is seen too.
constexpr auto RECHECK_INTERVAL = 100ms;
constexpr StateRole ROLES[] = {StateRole::Host, StateRole::ConfigureAdmin, StateRole::Init};

Error system_error(int code, const std::filesystem::path& path) {
  return Error(std::error_code(code, std::system_category()).message() + ": " + path.string());
}

// A lock file this user cannot open is one a run as another user (root) left behind; it holds
// nothing but that run's name.
Error unopenable(int code, const std::filesystem::path& path) {
  struct stat status {};
  if ((code == EACCES || code == EPERM) && ::lstat(path.c_str(), &status) == 0 && status.st_uid != ::geteuid()) {
    return Error("the lock file " + path.string() +
                 " belongs to another user (a Vantorel host run as that user left it); remove it, then try again");
  }
  return system_error(code, path);
}

std::expected<platform::OwnedFd, Error> open_lock(const std::filesystem::path& path) {
  platform::OwnedFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file.valid()) return std::unexpected(unopenable(errno, path));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(system_error(errno, path));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(Error("private Vantorel files must be regular files: " + path.string()));
  }
  return file;
}

// True once the lock is this file's, false while another holds it.
std::expected<bool, Error> try_lock(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(system_error(errno, path));
  }
  return true;
}

// The holder the file names, if its process still exists: a holder takes the lock before it
// writes its name, so for that moment the file still names the one before it, perhaps a host
// long gone.
std::optional<StateHolder> holder_of(int fd) {
  char text[HOLDER_TEXT_MAX_BYTES] = {};
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  if (got <= 0) return std::nullopt;
  auto holder = parse_holder(std::string_view(text, static_cast<std::size_t>(got)));
  if (holder && ::kill(holder->pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  return holder;
}

// The new name is written over the old one before the file is cut to it, so a reader finds
// the old line or the new one whole, never an empty file.
std::expected<void, Error> name_holder(int fd, StateRole role, const std::filesystem::path& path) {
  const std::string line = std::to_string(::getpid()) + " " + std::string(role_name(role)) + "\n";
  errno = 0;
  if (::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return std::unexpected(system_error(errno == 0 ? EIO : errno, path));
  }
  if (::ftruncate(fd, static_cast<off_t>(line.size())) != 0) return std::unexpected(system_error(errno, path));
  return {};
}

std::string command_named(const StateHolder& holder) {
  return "the Vantorel command " + std::string(role_name(holder.role)) + " (process " + std::to_string(holder.pid) + ")";
}

std::string duration_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

Error host_running(const std::filesystem::path& state_directory, const StateHolder& holder) {
  return Error("another Vantorel host (process " + std::to_string(holder.pid) +
               ") is already running with the state folder " + state_directory.string() +
               "; quit it first, or start this host with a --config of its own");
}

Error change_refused(const std::filesystem::path& state_directory, const StateHolder& holder) {
  return Error("the Vantorel host (process " + std::to_string(holder.pid) + ") is running with the state folder " +
               state_directory.string() +
               "; it would not see this change and would save its own settings over it. Quit it first (Quit "
               "Vantorel in its menu, systemctl --user stop " + std::string(HOST_SERVICE_UNIT) +
               ", or Ctrl+C where it runs in a terminal), then run this command again");
}

Error command_running(const std::filesystem::path& state_directory, const StateHolder& holder) {
  return Error(command_named(holder) + " is changing the state folder " + state_directory.string() +
               "; let it finish, then run this command again");
}

Error unnamed_holder(const std::filesystem::path& path, std::string_view then) {
  return Error("another process holds the lock file " + path.string() +
               " without naming itself in it; let it finish or end it, then " + std::string(then));
}

Error command_outlasted(const std::filesystem::path& state_directory, const StateHolder& holder,
                        std::chrono::milliseconds bound) {
  return Error(command_named(holder) + " has held the state folder " + state_directory.string() + " for more than " +
               duration_text(bound) + "; let it finish or end it, then start the host again");
}

// Wakes a waiting host when a process closes the lock file, as a command does when it ends.
class CloseWatch {
 public:
  explicit CloseWatch(const std::filesystem::path& path) : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (watch_.valid() && ::inotify_add_watch(watch_.get(), path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
      watch_ = platform::OwnedFd();
    }
  }

  // Returns on a close of the file, after the recheck interval, or at the deadline.
  void wait(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto timeout = std::clamp<std::chrono::milliseconds>(left, 0ms, RECHECK_INTERVAL);
    pollfd ready{watch_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0 || !watch_.valid()) return;
    alignas(inotify_event) char events[4096];
    while (::read(watch_.get(), events, sizeof events) > 0) {
    }
  }

 private:
  platform::OwnedFd watch_;
};

}  // namespace state_lock_detail

std::string_view role_name(StateRole role) {
  switch (role) {
    case StateRole::Host: return "host";
    case StateRole::ConfigureAdmin: return "configure-admin";
    case StateRole::Init: return "init";
  }
  return "host";
}

std::optional<StateHolder> parse_holder(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  const auto space = line.find(' ');
  const std::string_view digits = line.substr(0, space);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long pid = 0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || stop != digits.data() + digits.size() || pid <= 0 || pid > INT_MAX) return std::nullopt;
  if (space == std::string_view::npos) return StateHolder{static_cast<pid_t>(pid), StateRole::Host};
  const std::string_view role = line.substr(space + 1);
  for (const StateRole known : state_lock_detail::ROLES) {
    if (role == role_name(known)) return StateHolder{static_cast<pid_t>(pid), known};
  }
  return std::nullopt;
}

std::expected<StateLock, Error> StateLock::acquire(const std::filesystem::path& state_directory,
                                                   std::chrono::milliseconds command_bound) {
  using namespace state_lock_detail;
  const std::filesystem::path path = state_directory / STATE_LOCK_FILE;
  auto file = open_lock(path);
  if (!file) return std::unexpected(file.error());
  // Watching before the first try, so a command that ends between a try and the wait is seen.
  CloseWatch watch(path);
  const auto deadline = Clock::now() + command_bound;
  bool announced = false;
  for (;;) {
    auto taken = try_lock(file->get(), path);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) break;
    const auto holder = holder_of(file->get());
    if (holder && holder->role == StateRole::Host) return std::unexpected(host_running(state_directory, *holder));
    if (Clock::now() >= deadline) {
      if (!holder) return std::unexpected(unnamed_holder(path, "start the host again"));
      return std::unexpected(command_outlasted(state_directory, *holder, command_bound));
    }
    if (holder && !announced) {
      VLOG_WARN(TARGET, "Vantorel waits for a command to finish with its state folder",
                {"command", std::string(role_name(holder->role))}, {"process", std::to_string(holder->pid)},
                {"folder", state_directory.string()});
      announced = true;
    }
    watch.wait(deadline);
  }
  if (auto named = name_holder(file->get(), StateRole::Host, path); !named) return std::unexpected(named.error());
  return StateLock(std::move(*file));
}

std::expected<StateLock, Error> StateLock::acquire_for_change(const std::filesystem::path& state_directory,
                                                              StateRole command) {
  using namespace state_lock_detail;
  const std::filesystem::path path = state_directory / STATE_LOCK_FILE;
  auto file = open_lock(path);
  if (!file) return std::unexpected(file.error());
  auto taken = try_lock(file->get(), path);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) {
    const auto holder = holder_of(file->get());
    if (!holder) return std::unexpected(unnamed_holder(path, "run this command again"));
    if (holder->role == StateRole::Host) return std::unexpected(change_refused(state_directory, *holder));
    return std::unexpected(command_running(state_directory, *holder));
  }
  if (auto named = name_holder(file->get(), command, path); !named) return std::unexpected(named.error());
  return StateLock(std::move(*file));
}

}  // namespace vantorel_host::daemon
