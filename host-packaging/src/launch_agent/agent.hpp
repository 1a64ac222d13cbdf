#pragma once
// The login agent: a systemd user unit that starts `<executable> run` when the user signs in
// and again after an unsuccessful exit. The unit names the log file in the host's
// environment, and the host writes it itself, rotated by size; what the host writes to its
// standard output and error (its start and stop lines, a crash's report) goes to the user's
// journal, so nothing else appends to the file without bound.
// The unit is written from a template; every operation goes through a service-manager
// layer, so tests drive a fake manager that starts and stops `run` as systemd would.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/state_lock.hpp"
#include "host_error.hpp"

namespace vantorel_host::launch_agent {

inline constexpr std::string_view UNIT_NAME = daemon::HOST_SERVICE_UNIT;
inline constexpr std::string_view AGENT_VERSION = "0.2.31";
inline constexpr std::string_view LOG_FILE_NAME = "vantorel-host.log";
inline constexpr std::chrono::seconds STOP_DEADLINE{10};

enum class DefinitionError { NonUnicodePath, InvalidCharacter, UnknownMarker };
std::string_view to_string(DefinitionError error);

// A path as one double-quoted word of a unit's command line: quotes and backslashes escaped,
// `%` doubled for systemd's specifiers and `$` doubled against variable expansion. Control
// characters would break the unit's lines and are refused.
std::expected<std::string, DefinitionError> quoted(std::string_view path);
// `name=value` as one double-quoted word of an Environment= line: quotes and backslashes
// escaped, `%` doubled for systemd's specifiers (a `$` stays: no variable is expanded
// there), control characters refused.
std::expected<std::string, DefinitionError> environment_assignment(std::string_view name, std::string_view value);
// The unit's text; markers between two "@" are LABEL, PROGRAM, VERSION and LOG (the log
// file's assignment).
std::expected<std::string, DefinitionError> render(std::string_view template_text, std::string_view program,
                                                   std::string_view log_file);
std::expected<std::string, DefinitionError> render_unit(std::string_view program, std::string_view log_file);

// The user's service manager: runs it with `arguments` after its own name and the user
// scope; whether it exited with status 0, or the error of starting it.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::expected<bool, Error> run(const std::vector<std::string>& arguments) = 0;
};
// `systemctl --user ...`.
std::unique_ptr<ServiceManager> systemd_user_manager();
// Why nothing was installed where no user service manager answers, naming `program`, the
// command that runs the host in the foreground instead.
std::string no_service_manager_text(const std::string& program);

// The places of the agent, derived from the environment at each operation.
struct Places {
  std::filesystem::path unit_file;
  std::filesystem::path log_file;
};
std::expected<Places, Error> places();

struct Agent {
  ServiceManager& manager;
  // The running executable, made canonical.
  std::function<std::expected<std::filesystem::path, Error>()> program;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  // Stops the unit and waits until the manager reports it inactive.
  std::expected<void, Error> stop();
  // Writes the unit when it changed (always with `force`) and (re)starts it; an unchanged
  // unit is only started. Where no service manager answers, nothing is written.
  std::expected<void, Error> install(bool force);
  // install(true) when the unit file exists; nothing otherwise.
  std::expected<void, Error> restart();
  // Stops the unit and deletes its file.
  std::expected<void, Error> remove();
};

// The canonical path of the running executable.
std::expected<std::filesystem::path, Error> current_program();

}  // namespace vantorel_host::launch_agent
