// `make demo`: the whole road on this machine for a new user to watch. The test home network
// (dnsmasq and a web server in a namespace of its own), the test relay on loopback, the host
// (its backend controller running the service over the home link, and its administration
// page), and a paired test device in a namespace of its own that is admitted and fetches the
// home's web page with curl. Each step is printed; then it keeps running until Ctrl+C, with
// the administration page on 127.0.0.1:58443 showing the device. With --once it stops once
// the page lists the device as connected, exiting 0 only when every step worked.
// Test support only: needs root, for the namespaces.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "daemon/administration.hpp"
#include "daemon/backend_view.hpp"
#include "home_lan/http_file.hpp"
#include "host_views/host_settings.hpp"
#include "host_views/host_views.hpp"
#include "main_road/road.hpp"
#include "platform/log.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service_endpoint.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temporary_folder.hpp"
#include "web_admin/server.hpp"

namespace vantorel_demo {

namespace rt = platform::runtime;
namespace road = mesh_vpn::service::main_road;
namespace web_admin = vantorel_host::web_admin;
using namespace std::chrono_literals;

constexpr std::uint16_t HOME_WEB_PORT = 80;
constexpr const char* HOME_PAGE = "Hello from the home network.\n";

void say(const std::string& line) {
  std::printf("demo: %s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "demo: %s\n", why.c_str());
  return 1;
}

// What the host's status says about the road.
std::string host_status(const mesh_vpn::controller::BackendController& controller) {
  const auto snapshot = controller.snapshot();
  return "host " + std::string(snapshot.state == mesh_vpn::telemetry::StatusCode::Running ? "running" : "not running") +
         ", " + std::to_string(snapshot.connected_relays) + " relay(s), " + std::to_string(snapshot.packets_received) +
         " packets in, " + std::to_string(snapshot.packets_sent) + " packets out, " +
         std::to_string(snapshot.dropped) + " dropped";
}

// The page's device list as a browser on this machine gets it: a session without a password,
// then the list; empty when either request fails.
std::string page_devices(const std::filesystem::path& cookies) {
  const std::string page = "http://127.0.0.1:58443";
  const std::string command = "curl -sS --max-time 10 -c " + cookies.string() + " -X POST -H 'Origin: " + page +
                              "' -H 'Content-Type: application/json' -d '{}' " + page +
                              "/api/local-session && curl -sS --fail --max-time 10 -b " + cookies.string() + " " +
                              page + "/api/devices";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0) out.clear();
  }
  return out;
}

int run(bool once) {
  // Ctrl+C and SIGTERM are waited for by this thread alone: block them before any thread starts.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  // The page listens on this machine's loopback, so the browser reaches it: its socket is made
  // before the demo leaves for a network namespace of its own. With --once it stays inside.
  std::optional<vantorel_host::daemon::Listener> outside;
  if (!once) {
    auto bound = vantorel_host::daemon::Listener::bind_loopback(vantorel_host::daemon::ADMINISTRATION_PORT);
    if (!bound) return fail("cannot listen on 127.0.0.1:58443: " + bound.error().message());
    outside.emplace(std::move(*bound));
  }
  if (!test_support::enter_private_network_namespace()) {
    std::fprintf(stderr, "demo: network namespaces were refused: run the demo as root\n");
    return 77;
  }
  auto page_listener = outside ? std::move(*outside)
                              : vantorel_host::daemon::Listener::bind_loopback(vantorel_host::daemon::ADMINISTRATION_PORT)
                                    .value_or(vantorel_host::daemon::Listener());
  if (page_listener.fd() < 0) return fail("cannot listen on 127.0.0.1:58443");
  const std::string page_address = "http://127.0.0.1:58443/";
  // The device kernel's IPv6 router solicitations are refused with a warning each; only
  // errors would matter here.
  platform::log::set_filter(*platform::log::Filter::parse("error"));
  auto folder = test_support::TemporaryFolder::create("vantorel-demo-");
  if (!folder) return fail(folder.error());

  say("starting the test home network (dnsmasq, avahi and a web server in a namespace)");
  auto lan = home_lan::HomeLan::start({.log_queries = false});
  if (!lan) return fail(lan.error().text);
  road::HomeLink link;
  if (const std::string fault = link.prepare(**lan, folder->path()); !fault.empty()) return fail(fault);
  const platform::net::IpAddr nas = (*lan)->options().zone_names.front().ipv4;
  const auto page_file = folder->path() / "index.html";
  std::ofstream(page_file) << HOME_PAGE;
  const auto home_web = home_lan::HttpFileServer::start(**lan, {nas, HOME_WEB_PORT}, page_file);
  if (!home_web) return fail("the home's web server did not start");
  say("home network up: nas.home.arpa is " + platform::net::to_string(nas) + ", serving a page on port 80");

  // The host as its program runs it: the backend controller over its state files, linked to
  // its account at the maker's service, one device paired in its registry.
  maker_service::TestCa ca;
  maker_service::MakerService maker{ca};
  ca.write_root(folder->path() / "ca.pem");
  ::setenv(mesh_vpn::service_endpoint::BASE_ADDRESS_VARIABLE, maker.base_address().c_str(), 1);
  ::setenv(mesh_vpn::service_endpoint::TRUST_ANCHOR_VARIABLE, (folder->path() / "ca.pem").c_str(), 1);
  mesh_vpn::config::AppConfig config = mesh_vpn::admission::fixtures::gateway_config();
  config.identity_path = folder->path() / "host.key";
  const auto host_key = mesh_vpn::identity::IdentityStore::load_or_generate(config.identity_path);
  if (!host_key) return fail(mesh_vpn::to_string(host_key.error()));
  const std::string host_identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(host_key->verifying_key());
  config.vantorel = mesh_vpn::config::VantorelHostConfig{mesh_vpn::home_runtime::testing::HOST_ID, "Demo host"};
  config.home_host = link.policy();
  config.dns_servers = {(*lan)->lan_ipv4()};
  maker.register_host(platform::uuid::to_string(mesh_vpn::home_runtime::testing::HOST_ID), host_identity);

  const auto administration_store = vantorel_host::daemon::web_admin_store();
  const auto administration = administration_store->establish(folder->path() / "config");
  if (!administration) return fail(administration.error().to_string());
  if (auto saved = mesh_vpn::host_pairing::account::save(*administration, config); !saved) {
    return fail(mesh_vpn::to_string(saved.error()));
  }

  // The relay is known only once it runs; the service asks for it when it starts.
  auto seeds = std::make_shared<std::vector<std::string>>();
  mesh_vpn::service::run::ServiceStartSeams seams;
  seams.seed_relays = [seeds]() -> mesh_vpn::VpnResult<std::vector<std::string>> { return *seeds; };
  seams.network = std::make_shared<road::HomeLinkNetwork>(link.inventory());
  seams.host.gateway = mesh_vpn::service::run::run_testing::fixed_host();
  seams.host.gateway.inventory = &link.inventory();
  seams.host.adjust_network_for_tests = mesh_vpn::mesh::testing::for_test_relays;
  mesh_vpn::home_setup::SharedHomeInventory* inventory = &link.inventory();
  mesh_vpn::controller::Seams backend;
  backend.service = mesh_vpn::controller::gateway_service(
      [inventory](mesh_vpn::service::PreparedService prepared, rt::CancellationToken token,
                  std::shared_ptr<mesh_vpn::telemetry::Telemetry> telemetry,
                  std::shared_ptr<mesh_vpn::userspace_gateway::UserSpaceGatewayDevice> device) {
        return mesh_vpn::service::attached::run_attached_service(std::move(prepared), std::move(token),
                                                                 std::move(telemetry), std::move(device), inventory);
      },
      std::move(seams));
  auto created = mesh_vpn::controller::BackendController::create(std::move(backend));
  if (!created) return fail(mesh_vpn::to_string(created.error()));
  std::shared_ptr<mesh_vpn::controller::BackendController> controller = std::move(*created);
  if (auto configured = controller->configure_host(*administration, config); !configured) {
    return fail(mesh_vpn::to_string(configured.error()));
  }
  const auto device_key = std::make_shared<const relay_lib::crypto::SigningKey>(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
  mesh_vpn::device_registry::DeviceRegistration registration;
  registration.client_identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(device_key->verifying_key());
  registration.display_name = "Demo phone";
  registration.pairing_id = platform::uuid::random_v4();
  registration.confirmation_request_id = platform::uuid::random_v4();
  const auto registry = controller->home()->registry();
  if (auto pending = registry->insert_pending(registration); !pending) return fail(to_string(pending.error()));
  if (auto confirmed = registry->confirm(registration.client_identity, registration.pairing_id,
                                         registration.confirmation_request_id);
      !confirmed) {
    return fail(to_string(confirmed.error()));
  }
  say("host prepared: a device \"Demo phone\" is paired in its registry");

  // The administration page, without a password on this machine's loopback.
  if (auto open = administration_store->allow_local_without_password(*administration); !open) {
    return fail(open.error().to_string());
  }
  auto prepared = administration_store->prepare(*administration, folder->path() / "config");
  if (!prepared) return fail(prepared.error().to_string());
  rt::Notify wake;
  controller->set_event_notifier([wake] { wake.notify_waiters(); });
  // The page's views of the host, as the program builds them.
  auto confirmed = vantorel_host::host_views::load_confirmed_host(config, *administration, folder->path() / "config");
  if (!confirmed) return fail(confirmed.error());
  const auto views =
      vantorel_host::host_views::build(controller, *confirmed, *administration, folder->path() / "config");
  web_admin::AdministrationInputs page_inputs;
  page_inputs.backend = std::make_shared<vantorel_host::daemon::BackendView>(controller, *confirmed, views.devices);
  vantorel_host::host_views::install(views, page_inputs);
  page_inputs.directory = *administration;
  page_inputs.settings = (*prepared)->settings;
  page_inputs.identity = host_identity;
  page_inputs.changes = wake;
  page_inputs.port = (*prepared)->settings.port;
  page_inputs.claim = std::move((*prepared)->claim);
  web_admin::ServerHandle page;

  // The relay, the page and the device run on this runtime between the block_on calls.
  auto runtime = rt::Runtime::multi_thread({});
  std::unique_ptr<test_relay::TestRelay> relay;
  std::unique_ptr<test_device::TestDevice> device;
  std::optional<rt::JoinHandle<std::expected<void, std::string>>> serving_page;
  const std::string started = runtime.block_on([&]() -> rt::Task<std::string> {
    auto relay_started = test_relay::TestRelay::start({});
    if (!relay_started) co_return relay_started.error();
    relay = std::move(*relay_started);
    *seeds = {veltra_proto::to_string(relay->address())};
    say("test relay listening on " + seeds->front());
    auto [page_ready, page_readiness] = rt::oneshot::channel<std::monostate>();
    serving_page.emplace(rt::spawn(web_admin::serve(std::move(page_inputs),
                                                    web_admin::storage::beneath::OwnedFd(page_listener.release()),
                                                    page, std::move(page_ready))));
    auto page_up = co_await std::move(page_readiness);
    if (!page_up) co_return "the administration page did not start";
    if (auto running = controller->start(config); !running) co_return mesh_vpn::to_string(running.error());
    const platform::Instant end = rt::now() + road::ROAD_LIMIT;
    while (controller->snapshot().state != mesh_vpn::telemetry::StatusCode::Running) {
      if (rt::now() >= end) co_return "the host service never ran: " + controller->snapshot().message;
      auto pausing = rt::sleep(50ms);
      co_await std::move(pausing);
    }
    say("host service running: " + host_status(*controller));
    auto device_starting = test_device::TestDevice::start(
        {.seed_relays = *seeds, .identity_key = device_key, .adjust_network = mesh_vpn::mesh::testing::for_test_relays});
    auto device_started = co_await std::move(device_starting);
    if (!device_started) co_return device_started.error();
    device = std::move(*device_started);
    say("test device connected to the relay; asking the host for admission");
    auto admitting = device->admit(host_identity);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return admitted.error();
    say("device admitted with tunnel address " + platform::net::to_string(device->admission()->tunnel_ip));
    co_return std::string();
  }());

  int status = started.empty() ? 0 : fail(started);
  if (status == 0) {
    // The home's web server listens on the name's IPv4 address only.
    const std::string command = "curl -4 -sS --fail --max-time 60 http://nas.home.arpa/";
    say("device runs: " + command);
    const test_device::CommandResult fetched = device->run(command, 90s);
    std::printf("%s", fetched.output.c_str());
    if (fetched.status != 0 || fetched.output != HOME_PAGE) {
      status = fail("the device did not get the home's page (curl exit " + std::to_string(fetched.status) + ")");
    } else {
      say("the device reached the home through the relay: " + host_status(*controller));
    }
  }
  if (status == 0 && once) {
    // The page shows the device as connected; a listing taken while the lease table is being
    // written shows it as not connected, so ask again until the limit.
    const auto end = std::chrono::steady_clock::now() + road::ROAD_LIMIT;
    std::string listed;
    while (listed.find(R"("display_name":"Demo phone","confirmed":true,"connected":true)") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      listed = page_devices(folder->path() / "cookies");
      std::this_thread::sleep_for(200ms);
    }
    say("the page lists: " + listed);
    if (listed.find(R"("connected":true)") == std::string::npos) status = fail("the page does not show the device");
  }
  if (status == 0 && !once) {
    say("open " + page_address + " to see the host and its device; Ctrl+C stops the demo");
    int signal = 0;
    sigwait(&stopping, &signal);
  }

  say("stopping");
  runtime.block_on([&]() -> rt::Task<void> {
    if (device) {
      auto device_stopping = device->stop();
      co_await std::move(device_stopping);
    }
    controller->stop();
    page.stop();
    if (serving_page) {
      auto ending = rt::timeout(road::ROAD_LIMIT, std::move(*serving_page));
      co_await std::move(ending);
    }
    relay.reset();
  }());
  controller.reset();
  return status;
}

}  // namespace vantorel_demo

int main(int argc, char** argv) {
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--once") == 0) {
      once = true;
    } else {
      std::fprintf(stderr, "usage: %s [--once]\n", argv[0]);
      return 2;
    }
  }
  return vantorel_demo::run(once);
}
