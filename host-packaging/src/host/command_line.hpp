#pragma once
// The command line of vantorel-host and the one action each run performs. Every failure is
// reported in one place: an error event, one line on standard error, an alert for a failed
// `run`, and exit status 1. Parser errors exit with 2.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/administration.hpp"
#include "daemon/worker.hpp"
#include "host_error.hpp"
#include "launch_agent/agent.hpp"
#include "launcher/launcher.hpp"
#include "platform/net/ip.hpp"
#include "tray/shell.hpp"

namespace vantorel_host {

inline constexpr std::string_view COMMAND_NAME = "vantorel-host";
inline constexpr std::string_view VERSION = "0.2.30";
inline constexpr std::string_view ABOUT = "Vantorel Home Host";
inline constexpr std::string_view CONFIG_FILE_NAME = "vantorel-host.toml";

enum class Subcommand { None, ConfigureAdmin, RestartAgent, Install, Uninstall, RemoveService, Init, Identity, Run };

struct Arguments {
  std::optional<std::filesystem::path> config;
  std::vector<platform::net::IpAddr> dns_server;
  std::optional<std::string> home_interface;
  bool self_test = false;
  Subcommand subcommand = Subcommand::None;
  bool no_password = false;  // configure-admin
  bool purge = false;        // uninstall
  bool create = false;       // identity
  bool headless = false;     // run
};

// The parsed arguments, or the exit status after the parser printed help, the version or
// its error.
std::variant<Arguments, int> parse(int argc, const char* const* argv);

// Everything the actions reach outside this process, so tests can replace it.
struct Program {
  std::function<std::unique_ptr<daemon::AdministrationStore>()> store;
  daemon::WorkerParts worker;
  std::function<std::unique_ptr<tray::Shell>(bool headless)> shell;
  std::function<std::expected<void, Error>(const std::string& message)> alert;
  std::function<std::unique_ptr<launch_agent::ServiceManager>()> service_manager;
  std::function<std::unique_ptr<launcher::ClaimFiles>()> claim_files;
  std::function<std::expected<void, Error>(const std::string& address)> open_browser;
};

// The program as installed: the administration server, the VPN service, the desktop tray
// where there is a desktop, zenity, systemd and xdg-open.
Program installed_program();

std::filesystem::path default_config_path();
std::expected<void, Error> execute(const Arguments& arguments, Program& program);
// The process entry: parse, self-test, execute and report.
int main_entry(int argc, const char* const* argv, Program& program);

}  // namespace vantorel_host
