// The host program's `run` for the idle benchmark: the program's own entry, session, worker,
// administration server and backend controller, with the backend's service pointed at a test
// relay over the test home network instead of the machine's. The relay and the maker's
// service run in a second process (this program again, with --counterparts) so that the
// host's process holds the host alone; the home network's servers are processes of their
// own too. With --inbox-hold SECONDS the maker's service holds the host's account-linking
// inbox request that long before it answers that nothing waits, as a service holding such
// requests open does; without, it answers at once. Prints "relay connected" once the backend
// runs with a relay, then runs until SIGTERM or SIGINT. Test support only: needs root, for
// the namespaces (exit 77 without).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "daemon/administration.hpp"
#include "host/command_line.hpp"
#include "host_pairing/files.hpp"
#include "main_road/road.hpp"
#include "platform/runtime/runtime.hpp"
#include "service_endpoint.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/child_signals.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temporary_folder.hpp"
#include "tray/shell.hpp"

namespace vantorel_idle_host {

namespace rt = platform::runtime;
namespace road = mesh_vpn::service::main_road;
using namespace std::chrono_literals;

inline constexpr const char* CONNECTED_LINE = "relay connected";

int fail(const std::string& why) {
  std::fprintf(stderr, "idle host: %s\n", why.c_str());
  return 1;
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The relay and the maker's service, until standard input ends (the host's process went).
int counterparts(const std::filesystem::path& folder, const std::string& host_id, const std::string& identity,
                 std::chrono::seconds inbox_hold) {
  maker_service::TestCa ca;
  maker_service::MakerService maker{ca};
  ca.write_root(folder / "ca.pem");
  maker.register_host(host_id, identity);
  maker.set_inbox_hold(inbox_hold);
  auto runtime = rt::Runtime::multi_thread({});
  std::unique_ptr<test_relay::TestRelay> relay;
  const std::string started = runtime.block_on([&]() -> rt::Task<std::string> {
    auto relay_started = test_relay::TestRelay::start({});
    if (!relay_started) co_return relay_started.error();
    relay = std::move(*relay_started);
    co_return std::string();
  }());
  if (!started.empty()) return fail("the test relay did not start: " + started);
  write_line("relay " + veltra_proto::to_string(relay->address()));
  write_line("service " + maker.base_address());
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  runtime.block_on([&]() -> rt::Task<void> {
    relay.reset();
    co_return;
  }());
  return 0;
}

// The counterparts' process, its standard input held open by this one, and the lines it
// printed once it was ready.
struct Counterparts {
  pid_t pid = -1;
  std::string relay;
  std::string service;
};

std::expected<Counterparts, std::string> start_counterparts(const std::filesystem::path& folder,
                                                            const std::string& host_id, const std::string& identity,
                                                            std::chrono::seconds inbox_hold) {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  std::vector<std::string> arguments = {"/proc/self/exe", "--counterparts", folder.string(), host_id, identity,
                                       std::to_string(inbox_hold.count())};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    test_support::reset_signals_for_exec();
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  // input[1] stays open for the life of this process.
  Counterparts started;
  started.pid = pid;
  std::string text;
  char buffer[512];
  while (text.find("\nservice ") == std::string::npos || !text.ends_with("\n")) {
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n <= 0) return std::unexpected("the counterparts ended before they were ready");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  const auto relay_at = text.find("relay ");
  const auto service_at = text.find("\nservice ");
  if (relay_at != 0 || service_at == std::string::npos) return std::unexpected("the counterparts said: " + text);
  started.relay = text.substr(6, service_at - 6);
  started.service = text.substr(service_at + 9, text.size() - service_at - 10);
  return started;
}

// The status of the service's latest run, as the backend's service seam hands it over.
struct ServiceStatus {
  std::mutex lock;
  std::shared_ptr<mesh_vpn::telemetry::Telemetry> telemetry;
};

// Tells the bench once the backend runs with a relay: watches the service's status until then.
void watch_for_relay(std::shared_ptr<ServiceStatus> status) {
  for (;;) {
    std::this_thread::sleep_for(100ms);
    std::shared_ptr<mesh_vpn::telemetry::Telemetry> seen;
    {
      std::lock_guard guard(status->lock);
      seen = status->telemetry;
    }
    if (!seen) continue;
    const auto snapshot = seen->snapshot();
    if (snapshot.state == mesh_vpn::telemetry::StatusCode::Running && snapshot.connected_relays >= 1) {
      write_line(CONNECTED_LINE);
      return;
    }
  }
}

int run_host(std::chrono::seconds inbox_hold) {
  // As the program does before any thread exists: its control loop alone takes the signals.
  vantorel_host::daemon::hold_termination_signals();
  if (!test_support::enter_private_network_namespace()) {
    std::fprintf(stderr, "idle host: network namespaces were refused: run as root\n");
    return 77;
  }
  auto folder = test_support::TemporaryFolder::create("vantorel-idle-host-");
  if (!folder) return fail(folder.error());
  ::setenv("HOME", folder->path().c_str(), 1);
  auto lan = home_lan::HomeLan::start({.log_queries = false});
  if (!lan) return fail(lan.error().text);
  road::HomeLink link;
  if (const std::string fault = link.prepare(**lan, folder->path()); !fault.empty()) return fail(fault);

  // The host's configuration as a linked host on this home network, written where `run` reads it.
  const auto config_directory = folder->path() / "host";
  const auto config_path = config_directory / vantorel_host::CONFIG_FILE_NAME;
  std::filesystem::create_directories(config_directory);
  ::chmod(config_directory.c_str(), 0700);
  mesh_vpn::config::AppConfig config;
  config.mode = mesh_vpn::config::VpnMode::Gateway;
  config.identity_path = config_directory / "vantorel-host.key";
  config.vantorel = mesh_vpn::config::VantorelHostConfig{mesh_vpn::home_runtime::testing::HOST_ID, "Idle host"};
  config.home_host = link.policy();
  config.dns_servers = {(*lan)->lan_ipv4()};
  const auto host_key = mesh_vpn::identity::IdentityStore::load_or_generate(config.identity_path);
  if (!host_key) return fail(mesh_vpn::to_string(host_key.error()));
  const std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(host_key->verifying_key());
  auto encoded = mesh_vpn::config::encode(config);
  if (!encoded) return fail(mesh_vpn::to_string(encoded.error()));
  std::ofstream(config_path) << *encoded;
  ::chmod(config_path.c_str(), 0600);
  const auto administration = vantorel_host::daemon::web_admin_store()->establish(config_directory);
  if (!administration) return fail(administration.error().to_string());
  if (auto saved = mesh_vpn::host_pairing::account::save(*administration, config); !saved) {
    return fail(mesh_vpn::to_string(saved.error()));
  }

  auto started = start_counterparts(folder->path(), platform::uuid::to_string(mesh_vpn::home_runtime::testing::HOST_ID),
                                    identity, inbox_hold);
  if (!started) return fail(started.error());
  ::setenv(mesh_vpn::service_endpoint::BASE_ADDRESS_VARIABLE, started->service.c_str(), 1);
  ::setenv(mesh_vpn::service_endpoint::TRUST_ANCHOR_VARIABLE, (folder->path() / "ca.pem").c_str(), 1);

  // The program as installed, but for its backend's service (the test relay over the test
  // home link), its shell (headless) and its alerts (standard error).
  auto status = std::make_shared<ServiceStatus>();
  auto program = vantorel_host::installed_program();
  const std::vector<std::string> seeds = {started->relay};
  mesh_vpn::home_setup::SharedHomeInventory* inventory = &link.inventory();
  program.worker.backend = [seeds, inventory, status] {
    mesh_vpn::service::run::ServiceStartSeams seams;
    seams.seed_relays = [seeds]() -> mesh_vpn::VpnResult<std::vector<std::string>> { return seeds; };
    seams.network = std::make_shared<road::HomeLinkNetwork>(*inventory);
    seams.host.gateway.inventory = inventory;
    seams.host.adjust_network_for_tests = mesh_vpn::mesh::testing::for_test_relays;
    auto service = mesh_vpn::controller::gateway_service(
        [inventory](mesh_vpn::service::PreparedService prepared, rt::CancellationToken token,
                    std::shared_ptr<mesh_vpn::telemetry::Telemetry> telemetry,
                    std::shared_ptr<mesh_vpn::userspace_gateway::UserSpaceGatewayDevice> device) {
          return mesh_vpn::service::attached::run_attached_service(std::move(prepared), std::move(token),
                                                                   std::move(telemetry), std::move(device), inventory);
        },
        std::move(seams));
    mesh_vpn::controller::Seams backend;
    backend.service = [service, status](mesh_vpn::controller::ServiceRun run) {
      {
        std::lock_guard guard(status->lock);
        status->telemetry = run.status;
      }
      return service(std::move(run));
    };
    return backend;
  };
  // The home network is the test's own: nothing to look at again.
  program.worker.refresh_home_network = nullptr;
  program.shell = [](bool) { return vantorel_host::tray::headless_shell(); };
  program.alert = [](const std::string& message) -> std::expected<void, vantorel_host::Error> {
    std::fprintf(stderr, "idle host alert: %s\n", message.c_str());
    return {};
  };
  std::thread watcher(watch_for_relay, status);
  watcher.detach();
  const std::string config_text = config_path.string();
  const char* const argv[] = {"vantorel-host", "--config", config_text.c_str(), "run", nullptr};
  const int outcome = vantorel_host::main_entry(4, argv, program);
  ::kill(started->pid, SIGKILL);
  ::waitpid(started->pid, nullptr, 0);
  return outcome;
}

}  // namespace vantorel_idle_host

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--counterparts") == 0) {
    return vantorel_idle_host::counterparts(argv[2], argv[3], argv[4], std::chrono::seconds(std::atoi(argv[5])));
  }
  if (argc == 1) return vantorel_idle_host::run_host(std::chrono::seconds(0));
  if (argc == 3 && std::strcmp(argv[1], "--inbox-hold") == 0 && std::atoi(argv[2]) >= 0) {
    return vantorel_idle_host::run_host(std::chrono::seconds(std::atoi(argv[2])));
  }
  std::fprintf(stderr, "usage: %s [--inbox-hold SECONDS]\n", argv[0]);
  return 2;
}
