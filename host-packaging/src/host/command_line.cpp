/*
 * Turns the command line into one action and an exit code. main_entry lets parse produce either
 * Arguments or a finished exit code, answers the self-test on its own, and otherwise gives the
 * Arguments to execute, which sets up logging and carries out the chosen subcommand. The store,
 * shell, alert, service manager and browser opener come from functions in Program, which
 * installed_program fills in. configure-admin and init take a lock through lock_for_change and
 * hold it until they return. Running the host goes through run_host, which prepares the session
 * and hands a worker body to the tray.
 */
#include "host/command_line.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "controller/controller.hpp"
#include "controller/service_seam.hpp"
#include "daemon/state_lock.hpp"
#include "management/updater_ipc.hpp"
#include "mesh_vpn/app_paths.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "platform/log_file.hpp"
#include "platform/memory_trim.hpp"
#include "launcher/alert.hpp"
#include "launcher/claim_files.hpp"
#include "host_views/home_network.hpp"
#include "session/prepare.hpp"
#include "setup/identity_key.hpp"
#include "setup/setup.hpp"
#include "tray/tray.hpp"

namespace vantorel_host {

namespace command_line_detail {

constexpr std::string_view TARGET = "vantorel_host";

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

Error vpn_error(const mesh_vpn::VpnError& error) { return Error(mesh_vpn::to_string(error)); }

// An unset filter variable selects the default filter, while one set to an empty string is still
// parsed as given. The file variable differs: empty counts as unset. An error here ends execute
// before the subcommand runs.
std::expected<void, Error> set_up_logging() {
  const char* value = std::getenv(platform::log::FILTER_VARIABLE);
  const std::string_view text = value ? std::string_view(value) : platform::log::DEFAULT_FILTER;
  auto filter = platform::log::Filter::parse(text);
  if (!filter) return std::unexpected(Error("invalid host logging filter"));
  platform::log::set_filter(std::move(*filter));
  // Under the login agent the host writes its own log file, bounded and rotated; in a
  // terminal its events go to standard error.
  if (const char* file = std::getenv(platform::log::FILE_VARIABLE); file != nullptr && *file != '\0') {
    if (auto opened = platform::log::write_to_rotating_file(file); !opened) {
      return std::unexpected(Error(platform::log::to_string(opened.error())).context("cannot initialize host logging"));
    }
  }
  return {};
}

std::expected<void, Error> run_host(const Arguments& arguments, const std::filesystem::path& config_path,
                                    Program& program) {
  // Held before any thread exists, so only the control loop receives them; a signal during
  // preparation waits for it.
  daemon::hold_termination_signals();
  // Gives back what a burst of connections freed once the host has gone quiet, for as long as
  // the host runs.
  const platform::memory_trim::MemoryTrimmer trimmer;
  auto store = program.store();
  const session::Request request{arguments.home_interface, config_path, arguments.dns_server,
                                 mesh_vpn::config::HostForwarding::Userspace};
  // Preparation comes before the shell and the worker, so a host that cannot be prepared returns
  // its error before either exists.
  auto host = session::prepare(request, *store);
  if (!host) return std::unexpected(host.error());
  write_line(stdout, "Vantorel host starting \u00b7 " + std::string(VERSION));
  auto shell = program.shell(arguments.headless);
  // The body keeps the host behind a shared pointer and personal_worker moves it out, so the body
  // can be run only once. program is captured by reference and has to outlive tray::run.
  auto moved = std::make_shared<daemon::Host>(std::move(*host));
  tray::WorkerBody body = [moved, config_path, &program](platform::runtime::mpsc::Receiver<tray::Action> actions,
                                                         platform::runtime::CancellationToken token,
                                                         tray::UpdateProxy updates) {
    return daemon::personal_worker(std::move(*moved), config_path, std::move(actions), std::move(token),
                                   std::move(updates), program.worker);
  };
  return tray::run(std::move(body), *shell, program.alert);
}

// The running executable as a person would type it: a from-source host has no package and no
// menu entry, only this program.
std::string this_program() {
  auto program = launch_agent::current_program();
  // If the path cannot be found, the bare command name is used in the messages.
  return program ? program->string() : std::string(COMMAND_NAME);
}

// Callers keep the manager in a local variable while they use the agent, since the agent works
// through it. The path lookup and the pause are passed in as functions.
launch_agent::Agent agent_for(launch_agent::ServiceManager& manager) {
  return launch_agent::Agent{manager, launch_agent::current_program,
                             [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

// The private folder beside the configuration, locked for a command that changes what a
// running host read at its start and saves itself.
struct LockedState {
  std::filesystem::path administration;
  // Callers keep the whole LockedState in a local until their change is made, so that the lock is
  // held throughout.
  daemon::StateLock lock;
};

// The order matters. The path is made absolute first, because the folder is taken from it; the
// folder is checked for a symlink before establish works in it; and the lock comes last because it
// is taken on the administration folder that establish returns. The first step that fails ends the
// function with its error.
std::expected<LockedState, Error> lock_for_change(const std::filesystem::path& config_path,
                                                  daemon::AdministrationStore& store, daemon::StateRole command) {
  auto absolute = session::absolute_config_path(config_path);
  if (!absolute) return std::unexpected(absolute.error());
  if (!absolute->has_parent_path()) return std::unexpected(Error("host configuration directory missing"));
  const auto directory = absolute->parent_path();
  if (auto checked = setup::reject_symlink(directory, "host configuration folder", "folder"); !checked) {
    return std::unexpected(checked.error());
  }
  auto administration = store.establish(directory);
  if (!administration) return std::unexpected(administration.error());
  auto lock = daemon::StateLock::acquire_for_change(*administration, command);
  if (!lock) return std::unexpected(lock.error());
  return LockedState{std::move(*administration), std::move(*lock)};
}

}  // namespace command_line_detail

// Keeps the folder of the library's default path and swaps only the last part: a/b.toml would
// become a/ followed by CONFIG_FILE_NAME.
std::filesystem::path default_config_path() {
  return mesh_vpn::app_paths::default_config_path().replace_filename(std::string(CONFIG_FILE_NAME));
}

// Returns Arguments when there is something to do, or an exit code when CLI11 has already dealt
// with the call, as with --help, --version or a mistake in the arguments.
std::variant<Arguments, int> parse(int argc, const char* const* argv) {
  Arguments arguments;
  CLI::App app{std::string(ABOUT), std::string(COMMAND_NAME)};
  app.set_version_flag("-V,--version", std::string(VERSION));
  app.footer(
      "Without a subcommand, vantorel-host makes sure its login agent (a systemd user service)\n"
      "runs the host, waits until the host answers on 127.0.0.1:58443 and opens the\n"
      "administration page in your browser, with the first-run setup link while one is out.\n"
      "Where no user service manager runs, `vantorel-host run` runs the host in the foreground.");
  // Lets options of the main command follow a subcommand, as in run --config FILE. A subcommand
  // copies this setting when it is added, so the call has to stand before the add_subcommand
  // calls.
  app.fallthrough();
  std::string config;
  std::vector<std::string> dns_texts;
  std::string home_interface;
  // CLI11 reads an empty string from a validator as acceptance and any other text as the error to
  // show.
  const CLI::Validator ip_address(
      [](std::string& text) -> std::string {
        return platform::net::parse_ip(text) ? std::string() : "not an IP address: " + text;
      },
      "IP");
  app.add_option("--config", config, "host configuration file")->option_text("CONFIG");
  // Each flag takes one value, so two servers need the flag twice; without allow_extra_args(false)
  // a list option could also take further words after it.
  app.add_option("--dns-server", dns_texts, "DNS server written into the host configuration (repeatable)")
      ->option_text("IP")
      ->check(ip_address)
      ->allow_extra_args(false);
  app.add_option("--home-interface", home_interface, "preferred network interface for the first home-network detection")
      ->option_text("INTERFACE");
  // An empty group name keeps the flag out of the help text.
  app.add_flag("--self-test", arguments.self_test)->group("");

  auto* configure_admin = app.add_subcommand("configure-admin", "allow local administration without a password");
  configure_admin->add_flag("--no-password", arguments.no_password, "allow local administration without a password");
  auto* restart_agent = app.add_subcommand("restart-agent", "rewrite and restart the login agent when it is installed");
  auto* install = app.add_subcommand("install", "refused on this platform");
  // The flags of install are accepted and their value is never read. Declaring them lets a call
  // that uses them reach the explanation in execute and not stop at an unknown-option error.
  bool ignored = false;
  install->add_flag("--userspace-forwarding", ignored);
  install->add_flag("--kernel-forwarding", ignored);
  install->add_flag("--allow-firewall-forwarding", ignored);
  install->add_flag("--unattended", ignored);
  auto* uninstall = app.add_subcommand("uninstall", "remove the login agent");
  uninstall->add_flag("--purge", arguments.purge, "refused: names the folder to remove by hand");
  auto* remove_service = app.add_subcommand("remove-service", "refused on this platform");
  auto* init = app.add_subcommand("init", "create or upgrade the host configuration and identity, print them");
  auto* identity = app.add_subcommand("identity", "print the host's public identity");
  identity->add_flag("--create", arguments.create, "create the identity first when it is missing");
  auto* run = app.add_subcommand("run", "run the host: tray, administration server and VPN backend");
  run->add_flag("--headless", arguments.headless, "keep no status item, even on a desktop");
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
    // argc counts the program name too, so --self-test alone gives 2, while --self-test run gives
    // 3 and is refused. Throwing inside the try sends it through the same reporting as CLI11's own
    // errors.
    if (arguments.self_test && argc != 2) {
      throw CLI::ValidationError("--self-test", "cannot be used with other arguments");
    }
  } catch (const CLI::ParseError& error) {
    // exit prints the help, the version or the error. Help and version arrive as exceptions with
    // code 0; any other code, such as 105 for a failed validation, becomes 2.
    const int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }
  // An option given with an empty value still counts as given: --config with an empty string
  // yields an empty path, and execute then does not use the default one.
  if (!config.empty() || app.count("--config") > 0) arguments.config = std::filesystem::path(config);
  // Each text passed the ip_address check while parsing, so parse_ip has a value here.
  for (const auto& text : dns_texts) arguments.dns_server.push_back(*platform::net::parse_ip(text));
  if (app.count("--home-interface") > 0) arguments.home_interface = home_interface;
  const std::pair<CLI::App*, Subcommand> chosen[] = {
      {configure_admin, Subcommand::ConfigureAdmin}, {restart_agent, Subcommand::RestartAgent},
      {install, Subcommand::Install},                {uninstall, Subcommand::Uninstall},
      {remove_service, Subcommand::RemoveService},   {init, Subcommand::Init},
      {identity, Subcommand::Identity},              {run, Subcommand::Run}};
  for (const auto& [command, kind] : chosen) {
    if (command->parsed()) arguments.subcommand = kind;
  }
  return arguments;
}

std::expected<void, Error> execute(const Arguments& arguments, Program& program) {
  using command_line_detail::vpn_error;
  using command_line_detail::write_line;
  if (auto logging = command_line_detail::set_up_logging(); !logging) return logging;
  const std::filesystem::path config_path = arguments.config ? *arguments.config : default_config_path();

  switch (arguments.subcommand) {
    case Subcommand::None: {
      auto claims = program.claim_files();
      auto manager = program.service_manager();
      auto agent = command_line_detail::agent_for(*manager);
      // claims and agent are used by reference, so they stay in locals until open returns. Unlike
      // the tray's Open, this Launch carries an install step for the login agent.
      const launcher::Launch launch{*claims, [&agent] { return agent.install(false); }, program.open_browser, {}};
      return launcher::open(launch, config_path, program.alert);
    }
    case Subcommand::ConfigureAdmin: {
      // Refused before the store or the lock is touched, so a call without the flag changes
      // nothing here.
      if (!arguments.no_password) {
        return std::unexpected(Error("choose --no-password to allow local administration without a password"));
      }
      auto store = program.store();
      auto locked = command_line_detail::lock_for_change(config_path, *store, daemon::StateRole::ConfigureAdmin);
      if (!locked) return std::unexpected(locked.error());
      return store->allow_local_without_password(locked->administration);
    }
    case Subcommand::RestartAgent: {
      auto manager = program.service_manager();
      return command_line_detail::agent_for(*manager).restart();
    }
    case Subcommand::Install: {
      const std::string path = command_line_detail::this_program();
      return std::unexpected(Error("Vantorel has no system-wide installation; start it for your account with " + path +
                                   ", which runs the host whenever you sign in and opens its page, or run the host in "
                                   "the foreground with " + path + " run"));
    }
    case Subcommand::Uninstall: {
      // Checked before the agent is removed, so uninstall --purge leaves the agent in place as
      // well. A config path without a folder, such as host.toml, is named itself.
      if (arguments.purge) {
        const auto folder = config_path.has_parent_path() ? config_path.parent_path() : config_path;
        return std::unexpected(Error("Vantorel keeps its identity and settings in " + folder.string() +
                                     "; remove them yourself after uninstalling if you no longer need them"));
      }
      auto manager = program.service_manager();
      if (auto removed = command_line_detail::agent_for(*manager).remove(); !removed) return removed;
      write_line(stdout, "Vantorel no longer starts when you sign in. Its program stays at " +
                             command_line_detail::this_program() + "; delete it yourself if you no longer need it.");
      return {};
    }
    case Subcommand::RemoveService:
      return std::unexpected(Error("Vantorel on Linux runs for your account; use uninstall"));
    case Subcommand::Init: {
      auto store = program.store();
      auto locked = command_line_detail::lock_for_change(config_path, *store, daemon::StateRole::Init);
      if (!locked) return std::unexpected(locked.error());
      auto config = setup::initialize_keeping_forwarding(config_path, arguments.dns_server, arguments.home_interface);
      if (!config) return std::unexpected(config.error());
      // The key is read back before anything is printed, so the ready line appears only after both
      // steps succeeded.
      auto identity = mesh_vpn::identity::IdentityStore::public_key(config->identity_path);
      if (!identity) return std::unexpected(vpn_error(identity.error()));
      write_line(stdout, "Vantorel host ready");
      write_line(stdout, "Identity: " + *identity);
      write_line(stdout, "Configuration: " + config_path.string());
      return {};
    }
    case Subcommand::Identity: {
      auto config = mesh_vpn::config::AppConfig::load(config_path);
      if (!config) return std::unexpected(vpn_error(config.error()));
      if (arguments.create) {
        // A bare file name such as host.toml has no parent path, so the current folder is used;
        // home/host.toml gives home.
        const auto directory = config_path.has_parent_path() ? config_path.parent_path() : std::filesystem::path(".");
        if (auto key = setup::establish_identity(directory, *config); !key) return std::unexpected(key.error());
      }
      auto identity = mesh_vpn::identity::IdentityStore::public_key(config->identity_path);
      if (!identity) return std::unexpected(vpn_error(identity.error()));
      write_line(stdout, *identity);
      return {};
    }
    case Subcommand::Run:
      return command_line_detail::run_host(arguments, config_path, program);
  }
  // Not reached by any listed subcommand, as each case returns.
  return {};
}

// Exit codes are 0 for success, help and version, 1 for a failed action or self-test, and 2 for a
// command line that could not be parsed.
int main_entry(int argc, const char* const* argv, Program& program) {
  using command_line_detail::write_line;
  auto parsed = parse(argc, argv);
  if (std::holds_alternative<int>(parsed)) return std::get<int>(parsed);
  const Arguments& arguments = std::get<Arguments>(parsed);
  // Answered before execute, so the self-test runs without the logging set-up or a configuration
  // path.
  if (arguments.self_test) {
    auto tested = mesh_vpn::management::updater_ipc::write_self_test();
    if (!tested) {
      write_line(stderr, "Vantorel could not complete its update self-test: " + tested.error().text);
      return 1;
    }
    return 0;
  }
  const bool is_run = arguments.subcommand == Subcommand::Run;
  auto result = execute(arguments, program);
  if (result) return 0;
  const std::string text = result.error().to_string();
  VLOG_ERROR(command_line_detail::TARGET, "Vantorel could not complete this action", {"error", text});
  write_line(stderr, "Vantorel could not complete this action: " + text);
  // A failed run is also shown through program.alert, besides the log and standard error. If the
  // alert fails too, that is only logged, and the exit code stays 1.
  if (is_run) {
    if (auto shown = program.alert(text); !shown) {
      const std::string failure = shown.error().to_string();
      VLOG_ERROR(command_line_detail::TARGET, "Vantorel could not display its startup error", {"error", failure});
    }
  }
  return 1;
}

// The members set here are functions that run only when a command calls them, so init, for
// example, never makes a service manager or a shell.
Program installed_program() {
  Program program;
  program.store = [] { return daemon::web_admin_store(); };
  program.worker.administration = [](daemon::ServeContext context) {
    return daemon::web_admin_server(std::move(context));
  };
  program.worker.backend = [] {
    mesh_vpn::controller::Seams seams;
    seams.service = mesh_vpn::controller::vpn_service();
    return seams;
  };
  program.worker.refresh_home_network = [](daemon::PreparedAdministration& prepared,
                                           mesh_vpn::config::AppConfig& config) -> std::expected<void, Error> {
    // Works on the worker's own configuration object, the one the backend is started with
    // afterwards.
    auto refreshed = host_views::refresh_saved_home_network(config, prepared.configuration_directory);
    if (!refreshed) return std::unexpected(Error(std::move(refreshed.error())));
    return {};
  };
  program.shell = [](bool headless) { return headless ? tray::headless_shell() : tray::chosen_shell(); };
  program.alert = [](const std::string& message) { return launcher::alert(message); };
  program.service_manager = [] { return launch_agent::systemd_user_manager(); };
  program.claim_files = [] { return launcher::private_claim_files(); };
  program.open_browser = [](const std::string& address) { return launcher::open_browser(address); };
  // The tray's Open inside the running host only reaches and opens the page: reinstalling
  // the agent would stop this very host.
  program.worker.open_page = [](const std::filesystem::path& config_path) -> std::expected<void, Error> {
    auto claims = launcher::private_claim_files();
    const launcher::Launch launch{*claims, {}, [](const std::string& address) { return launcher::open_browser(address); },
                                  {}};
    // Called directly and not through launcher::open, so an error comes back to control, which
    // sends it to the tray with ActionFinished.
    return launch(config_path);
  };
  return program;
}

}  // namespace vantorel_host
