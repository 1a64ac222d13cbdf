#pragma once
// One host per state folder: a running host holds an exclusive lock (flock) on a file in its
// private folder for as long as it runs. Two hosts on one folder would each save the device
// registry and settings over the other's; their ports do not always collide (two network
// namespaces), so the port alone cannot tell.

#include <expected>
#include <filesystem>
#include <string_view>

#include "host_error.hpp"
#include "platform/owned_fd.hpp"

namespace vantorel_host::daemon {

inline constexpr std::string_view STATE_LOCK_FILE = "vantorel-host.lock";
// The login agent's user unit, which a refusal names as one way to quit the running host.
inline constexpr std::string_view HOST_SERVICE_UNIT = "vantorel-host.service";

class StateLock {
 public:
  StateLock() = default;

  // Locks the folder's lock file and writes this process's id into it. Refused, with a text
  // that names the folder and the running host's process, while another host holds it. The
  // descriptor is closed on exec, so a program the host starts never keeps the lock.
  static std::expected<StateLock, Error> acquire(const std::filesystem::path& state_directory);
  // The same lock for a command that changes what a running host read at its start and saves
  // itself (`configure-admin`, `init`): such a host would not see the change and would write
  // its own state over it, so the command is refused while one runs, naming its process and
  // how to quit it. The command writes no process id: the file names a host only.
  static std::expected<StateLock, Error> acquire_for_change(const std::filesystem::path& state_directory);

 private:
  enum class Holder { Host, Command };
  static std::expected<StateLock, Error> acquire_as(const std::filesystem::path& state_directory, Holder holder);
  explicit StateLock(platform::OwnedFd file) : file_(std::move(file)) {}
  platform::OwnedFd file_;
};

}  // namespace vantorel_host::daemon
