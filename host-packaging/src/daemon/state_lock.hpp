#pragma once
// One host per state folder: a running host holds an exclusive lock (flock) on a file in its
// private folder for as long as it runs. Two hosts on one folder would each save the device
// registry and settings over the other's; their ports do not always collide (two network
// namespaces), so the port alone cannot tell. A one-shot command that changes what the host
// reads at its start (`configure-admin`, `init`) holds the same lock for its short while. The
// lock is the kernel's, so a holder that crashed never leaves it held; the file only names
// the holder: its process id and role on one line ("4242 host\n").

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "host_error.hpp"
#include "platform/owned_fd.hpp"

namespace vantorel_host::daemon {

inline constexpr std::string_view STATE_LOCK_FILE = "vantorel-host.lock";
// The login agent's user unit, which a refusal names as one way to quit the running host.
inline constexpr std::string_view HOST_SERVICE_UNIT = "vantorel-host.service";
// How long a starting host waits for a command to let go of the folder: far more than any
// command holds it, short enough that a stuck one is named rather than waited for.
inline constexpr std::chrono::seconds COMMAND_HOLD_BOUND{30};

// Who holds the lock, as its file names it.
enum class StateRole { Host, ConfigureAdmin, Init };

// The role as the file and the texts name it: "host", or the command as it is typed.
std::string_view role_name(StateRole role);

struct StateHolder {
  pid_t pid = 0;
  StateRole role = StateRole::Host;
};

// The holder a lock file's text names; none for anything but one line of a process id, a
// space and a known role (a holder still writing, or a damaged file). A line of a process id
// alone is a host of an earlier version.
std::optional<StateHolder> parse_holder(std::string_view text);

class StateLock {
 public:
  StateLock() = default;

  // Locks the folder's lock file for the host and names it there. While a command holds the
  // lock (or a holder has not named itself yet) the host waits for it, up to `command_bound`;
  // a running host, or a command that outlasts the bound, refuses the start with a text that
  // names the folder and the holder. The descriptor is closed on exec, so a program the host
  // starts never keeps the lock.
  static std::expected<StateLock, Error> acquire(const std::filesystem::path& state_directory,
                                                 std::chrono::milliseconds command_bound = COMMAND_HOLD_BOUND);
  // The same lock for a command that changes what a running host read at its start and saves
  // itself: such a host would not see the change and would write its own state over it, so
  // the command is refused while one runs, naming its process and how to quit it; while
  // another command holds the lock it is refused naming that command.
  static std::expected<StateLock, Error> acquire_for_change(const std::filesystem::path& state_directory,
                                                            StateRole command);

 private:
  explicit StateLock(platform::OwnedFd file) : file_(std::move(file)) {}
  platform::OwnedFd file_;
};

}  // namespace vantorel_host::daemon
