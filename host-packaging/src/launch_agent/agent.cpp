/*
 * Installs, restarts and removes the systemd user unit that runs the host. An operation derives
 * the file locations from the environment, and an install renders the template with quoted paths,
 * replaces the unit file through a temporary one and then has the service manager load and start
 * it. Installing and removing both go through stop, which waits until the unit is inactive, and
 * restarting is a forced install. The manager, clock, sleep and program lookup are supplied to
 * Agent, so none of its steps calls systemctl directly.
 */
#include "launch_agent/agent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "launcher/process.hpp"
#include "platform/log_file.hpp"
#include "platform/utf8.hpp"

namespace vantorel_host::launch_agent {

namespace agent_detail {

namespace fs = std::filesystem;

// The values for PROGRAM and LOG arrive with their own double quotes, so the template must not add
// any. A literal "@" cannot appear here, since render takes it for the start of a marker.
constexpr std::string_view UNIT_TEMPLATE =
    "[Unit]\n"
    "Description=Vantorel Home Host (@LABEL@)\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=@PROGRAM@ run\n"
    "Environment=VANTOREL_AGENT_VERSION=@VERSION@\n"
    "Environment=@LOG@\n"
    "Restart=on-failure\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

Error system_error(int code) { return Error(std::error_code(code, std::system_category()).message()); }
Error system_error(const std::error_code& code) { return Error(code.message()); }

// A character that would end or corrupt a unit line, or that no unit should carry.
bool refused(char32_t c) {
  // Covers the control ranges, newline and tab included, and the noncharacters U+FFFE and U+FFFF.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF;
}

// Walks the text one code point at a time and gives `append` the original bytes of each. The UTF-8
// check comes first because the length taken from the lead byte and the reads of the following
// bytes rely on it to stay within the text.
template <class Append>
std::expected<std::string, DefinitionError> map_characters(std::string_view text, Append append) {
  if (!platform::is_valid_utf8(text)) return std::unexpected(DefinitionError::NonUnicodePath);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves just the payload bits of the lead byte. For the bytes C3 A9 the length is 2
    // and the mask 0x1F, so c starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    if (refused(c)) return std::unexpected(DefinitionError::InvalidCharacter);
    append(out, text.substr(at, length));
    at += length;
  }
  return out;
}

std::expected<fs::path, Error> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(Error("HOME must name your home folder"));
  fs::path path(home);
  if (!path.is_absolute()) return std::unexpected(Error("HOME must name your home folder as an absolute path"));
  return path;
}

// An absolute path from the variable, else the home folder joined with `fallback`.
fs::path base_folder(const char* variable, const fs::path& home, std::string_view fallback) {
  const char* value = std::getenv(variable);
  // An unset, empty or relative value counts as absent: XDG_CONFIG_HOME=conf still gives ".config"
  // in the home folder.
  if (value && *value && fs::path(value).is_absolute()) return fs::path(value);
  return home / fallback;
}

// Replaces the file in one step: readers find either the old text or the complete new one, and a
// failure before the rename leaves the old file in place.
std::expected<void, Error> write_whole(const fs::path& path, const std::string& text) {
  if (!path.has_parent_path()) return std::unexpected(Error("login agent folder is missing"));
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(system_error(error));
  fs::path temporary = path;
  // Only the extension changes, "a.service" to "a.installing", so the file sits in the same
  // folder, where a rename can replace the target atomically, and systemd does not take it for a
  // unit.
  temporary.replace_extension("installing");
  // O_TRUNC clears what an interrupted attempt left behind; O_NOFOLLOW makes the open fail if the
  // name is a symbolic link.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(system_error(errno));
  std::size_t written = 0;
  // A write may accept fewer bytes than asked, so the loop continues from the count reached, and a
  // call interrupted by a signal is repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(system_error(code));
    }
    written += static_cast<std::size_t>(n);
  }
  // Must precede the rename; otherwise a crash could leave the final name on a file whose contents
  // never reached the disk.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(system_error(code));
  }
  ::close(fd);
  fs::rename(temporary, path, error);
  if (error) return std::unexpected(system_error(error));
  return {};
}

class SystemdUserManager final : public ServiceManager {
 public:
  std::expected<bool, Error> run(const std::vector<std::string>& arguments) override {
    // The absolute path makes the call independent of PATH.
    std::vector<std::string> argv{"/usr/bin/systemctl", "--user"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto finished = launcher::run_and_wait(argv, launcher::Output::Discarded);
    // Only a failure to run the command becomes an error; an unsuccessful exit is returned as
    // false, and callers treat the two differently.
    if (!finished) return std::unexpected(Error(finished.error().message()).context("cannot reach systemd"));
    return finished->success;
  }
};

}  // namespace agent_detail

std::string_view to_string(DefinitionError error) {
  switch (error) {
    case DefinitionError::NonUnicodePath:
      return "the Vantorel login agent needs a path that is valid Unicode; move Vantorel or your home folder to a "
             "folder with a plain name";
    case DefinitionError::InvalidCharacter:
      return "the Vantorel login agent path contains a control character that a systemd unit cannot store; move "
             "Vantorel to a folder with a plain name";
    case DefinitionError::UnknownMarker:
      return "the Vantorel login agent template is damaged";
  }
  // Reached only by a value outside the enumerators.
  return "the Vantorel login agent template is damaged";
}

// The path /opt/50% $x becomes "/opt/50%% $$x", with the surrounding quotes part of the result, so
// that the space does not split the word.
std::expected<std::string, DefinitionError> quoted(std::string_view path) {
  auto inner = agent_detail::map_characters(path, [](std::string& out, std::string_view c) {
    if (c == "\"" || c == "\\") {
      out += '\\';
      out += c;
    } else if (c == "%") {
      out += "%%";
    } else if (c == "$") {
      out += "$$";
    } else {
      out += c;
    }
  });
  if (!inner) return inner;
  return "\"" + *inner + "\"";
}

// The quotes enclose the name as well as the value: A with the value /b c/$d% becomes "A=/b
// c/$d%%".
std::expected<std::string, DefinitionError> environment_assignment(std::string_view name, std::string_view value) {
  std::string assignment(name);
  assignment += '=';
  assignment += value;
  auto inner = agent_detail::map_characters(assignment, [](std::string& out, std::string_view c) {
    if (c == "\"" || c == "\\") out += '\\';
    out += c == "%" ? "%%" : c;
  });
  if (!inner) return inner;
  return "\"" + *inner + "\"";
}

// Both values are quoted before the scan, so a path that cannot be stored fails even if the
// template has no marker for it. Inserted text is never scanned again, which lets a path such as
// /srv/a@b/host pass through intact.
std::expected<std::string, DefinitionError> render(std::string_view template_text, std::string_view program,
                                                   std::string_view log_file) {
  auto program_word = quoted(program);
  if (!program_word) return std::unexpected(program_word.error());
  auto log_value = environment_assignment(platform::log::FILE_VARIABLE, log_file);
  if (!log_value) return std::unexpected(log_value.error());
  std::string out;
  std::size_t at = 0;
  while (at < template_text.size()) {
    const std::size_t open = template_text.find('@', at);
    if (open == std::string_view::npos) {
      out += template_text.substr(at);
      break;
    }
    out += template_text.substr(at, open - at);
    // In "ExecStart=@PROGRAM@ run" the opening "@" is at 10 and the closing one at 18, so the
    // marker is the 7 characters from 11 and the scan resumes at 19. An "@" without a partner is
    // an error.
    const std::size_t close = template_text.find('@', open + 1);
    if (close == std::string_view::npos) return std::unexpected(DefinitionError::UnknownMarker);
    const std::string_view marker = template_text.substr(open + 1, close - open - 1);
    if (marker == "LABEL") {
      out += UNIT_NAME;
    } else if (marker == "PROGRAM") {
      out += *program_word;
    } else if (marker == "VERSION") {
      out += AGENT_VERSION;
    } else if (marker == "LOG") {
      out += *log_value;
    } else {
      return std::unexpected(DefinitionError::UnknownMarker);
    }
    at = close + 1;
  }
  return out;
}

std::expected<std::string, DefinitionError> render_unit(std::string_view program, std::string_view log_file) {
  return render(agent_detail::UNIT_TEMPLATE, program, log_file);
}

std::string no_service_manager_text(const std::string& program) {
  return "no user service manager answers here (systemctl --user), so Vantorel cannot start its host when you sign "
         "in, and installed nothing. Run the host in the foreground with: " + program + " run";
}

std::unique_ptr<ServiceManager> systemd_user_manager() {
  return std::make_unique<agent_detail::SystemdUserManager>();
}

std::expected<Places, Error> places() {
  auto home = agent_detail::home_folder();
  if (!home) return std::unexpected(home.error());
  const auto config = agent_detail::base_folder("XDG_CONFIG_HOME", *home, ".config");
  const auto state = agent_detail::base_folder("XDG_STATE_HOME", *home, ".local/state");
  // With HOME=/home/me and no XDG variables, the unit goes below /home/me/.config/systemd/user and
  // the log to /home/me/.local/state/Vantorel/vantorel-host.log.
  return Places{config / "systemd" / "user" / UNIT_NAME, state / "Vantorel" / LOG_FILE_NAME};
}

std::expected<std::filesystem::path, Error> current_program() {
  std::error_code error;
  // Resolving the links puts the real file into the unit, which then does not depend on a symbolic
  // link used for this start.
  auto path = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::unexpected(Error(error.message()).context("cannot locate Vantorel"));
  return path;
}

std::expected<void, Error> Agent::stop() {
  const std::string unit(UNIT_NAME);
  // An unsuccessful exit is not an error here, as the unit may not exist yet; the polling below
  // decides whether it is stopped.
  if (auto stopped = manager.run({"stop", unit}); !stopped) return std::unexpected(stopped.error());
  const auto deadline = now() + STOP_DEADLINE;
  std::chrono::milliseconds delay{50};
  for (;;) {
    auto active = manager.run({"is-active", "--quiet", unit});
    if (!active) return std::unexpected(active.error());
    if (!*active) return {};
    const auto checked = now();
    // Tested after the state query, so the unit gets one last check once the time is up.
    if (checked >= deadline) {
      return std::unexpected(Error("systemd did not stop the previous Vantorel login agent in time; open Vantorel again"));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - checked);
    // The waits are 50, 100, 200 and 400 ms, then 800 ms each, cut to the time left. Not counting
    // the queries, 9550 ms have passed after eleven waits of 800, and the last one is 450 ms.
    sleep(std::min(delay, left));
    delay = std::min(delay * 2, std::chrono::milliseconds{800});
  }
}

std::expected<void, Error> Agent::install(bool force) {
  auto where = places();
  if (!where) return std::unexpected(where.error());
  // Without a user service manager nothing could start the unit: writing or enabling it
  // would only leave behind an agent that never runs.
  const auto executable = program();
  auto answers = manager.run({"show-environment"});
  if (!answers || !*answers) {
    const std::string shown = executable ? executable->string() : std::string("vantorel-host");
    return std::unexpected(Error(no_service_manager_text(shown)));
  }
  // The log tells of the owner's devices and home network: its folder is the owner's alone,
  // also where an earlier version made it open to others.
  if (auto folder = platform::log::make_log_folder(where->log_file); !folder) {
    return std::unexpected(Error(platform::log::to_string(folder.error())));
  }
  std::error_code error;
  if (!executable) return std::unexpected(executable.error());
  auto text = render_unit(executable->string(), where->log_file.string());
  if (!text) return std::unexpected(Error(std::string(to_string(text.error()))));

  const std::string unit(UNIT_NAME);
  const bool present = std::filesystem::exists(where->unit_file, error);
  if (error) return std::unexpected(agent_detail::system_error(error));
  if (present) {
    std::ifstream current(where->unit_file, std::ios::binary);
    std::ostringstream read;
    read << current.rdbuf();
    if (!current) return std::unexpected(agent_detail::system_error(errno ? errno : EIO));
    // The comparison covers the whole rendered text, so a different version, program path or log
    // path counts as a change.
    if (!force && read.str() == *text) {
      auto started = manager.run({"start", unit});
      if (!started) return std::unexpected(started.error());
      // If the start does not succeed, control falls through to the full rewrite and restart.
      if (*started) return {};
    }
  }
  // Written before the stop, so a failed write leaves a running host undisturbed.
  if (auto written = agent_detail::write_whole(where->unit_file, *text); !written) return written;
  // Needed because "enable --now" does not restart an active unit: the old process would keep
  // running under the old definition.
  if (auto stopped = stop(); !stopped) return stopped;
  // Makes systemd read the new file before it is enabled and started.
  auto reloaded = manager.run({"daemon-reload"});
  if (!reloaded) return std::unexpected(reloaded.error());
  auto enabled = manager.run({"enable", "--now", unit});
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) {
    return std::unexpected(Error(
        "systemd did not start the Vantorel login agent. Check it with systemctl --user status vantorel-host.service, "
        "then open Vantorel again"));
  }
  return {};
}

std::expected<void, Error> Agent::restart() {
  auto where = places();
  if (!where) return std::unexpected(where.error());
  std::error_code error;
  const bool present = std::filesystem::exists(where->unit_file, error);
  if (error) return std::unexpected(agent_detail::system_error(error));
  if (!present) return {};
  // Force is needed even when the unit text is unchanged: a plain install would then only issue
  // "start", which does nothing for a running unit, and the old process would stay.
  return install(true);
}

std::expected<void, Error> Agent::remove() {
  auto where = places();
  if (!where) return std::unexpected(where.error());
  // If the unit does not stop in time, removal ends here with the file still in place.
  if (auto stopped = stop(); !stopped) return stopped;
  // The unit may never have been enabled: its outcome does not matter.
  if (auto disabled = manager.run({"disable", std::string(UNIT_NAME)}); !disabled) return std::unexpected(disabled.error());
  std::error_code error;
  // A file that is already gone is no error, so removing twice succeeds.
  std::filesystem::remove(where->unit_file, error);
  if (error) return std::unexpected(agent_detail::system_error(error));
  // Lets systemd drop the definition it had loaded from the deleted file.
  if (auto reloaded = manager.run({"daemon-reload"}); !reloaded) return std::unexpected(reloaded.error());
  return {};
}

}  // namespace vantorel_host::launch_agent
