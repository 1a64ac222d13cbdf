/*
 * Builds and runs a complete host for end-to-end tests in two phases. prepare() sets up what needs
 * no runtime: the home network, the maker double, the host's key and configuration, the controller
 * and the page's inputs, all kept in one State. start() then brings up the relay, puts its address
 * into the shared seed list, serves the page and waits for the controller to report Running;
 * stop() ends these again. The relay has to come up before the controller starts, because the
 * service takes its seeds from that list.
 */
#include "live_host/live_host.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include "controller/controller.hpp"
#include "daemon/administration.hpp"
#include "daemon/backend_view.hpp"
#include "home_lan/http_file.hpp"
#include "host_views/host_settings.hpp"
#include "host_views/host_views.hpp"
#include "main_road/road.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service_endpoint.hpp"
#include "test_relay/test_relay.hpp"
#include "web_admin/server.hpp"

namespace live_host {

namespace rt = platform::runtime;
namespace road = mesh_vpn::service::main_road;
namespace web_admin = vantorel_host::web_admin;
using namespace std::chrono_literals;

constexpr std::uint16_t HOME_WEB_PORT = 80;

// Members are destroyed in reverse order of declaration, so the home network outlives the link,
// the web server and the controller. The object keeps one heap address while its unique_ptr moves
// from prepare() into the LiveHost, so references into it stay valid.
struct LiveHost::State {
  std::filesystem::path folder;
  std::unique_ptr<home_lan::HomeLan> lan;
  road::HomeLink link;
  std::unique_ptr<home_lan::ConnectionServer> home_web;
  maker_service::TestCa ca;
  std::unique_ptr<maker_service::MakerService> maker;
  mesh_vpn::config::AppConfig config;
  std::string identity;
  // The relay is known only once it runs; the service asks for it when it starts.
  std::shared_ptr<std::vector<std::string>> seeds = std::make_shared<std::vector<std::string>>();
  std::string relay_address;
  std::shared_ptr<mesh_vpn::controller::BackendController> controller;
  std::optional<web_admin::AdministrationInputs> page_inputs;
  web_admin::ServerHandle page;
  std::unique_ptr<test_relay::TestRelay> relay;
  std::optional<rt::JoinHandle<std::expected<void, std::string>>> serving_page;
  // Set by the first accepted start() and never cleared, so neither a failed start nor a stop()
  // makes the host startable again.
  bool started = false;
};

LiveHost::LiveHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

LiveHost::~LiveHost() {
  if (state_->controller) state_->controller->stop();
  state_->controller.reset();
}

std::expected<std::unique_ptr<LiveHost>, std::string> LiveHost::prepare(const std::filesystem::path& folder,
                                                                       home_lan::HomeLanOptions lan_options) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.folder = folder;

  auto lan = home_lan::HomeLan::start(std::move(lan_options));
  if (!lan) return std::unexpected(lan.error().text);
  s.lan = std::move(*lan);
  if (const std::string fault = s.link.prepare(*s.lan, folder); !fault.empty()) return std::unexpected(fault);
  // The first zone name supplies the web server's address, so the options must hold at least one
  // name and further ones belong after it.
  const platform::net::IpAddr nas = s.lan->options().zone_names.front().ipv4;
  const auto page_file = folder / "index.html";
  // The temporary stream is closed at the end of the statement, so the page is written before the
  // server is started on it.
  std::ofstream(page_file) << HOME_PAGE;
  s.home_web = home_lan::HttpFileServer::start(*s.lan, {nas, HOME_WEB_PORT}, page_file);
  if (!s.home_web) return std::unexpected(std::string("the home's web server did not start"));

  // The host as its program runs it: the backend controller over its state files, linked to
  // its account at the maker's service.
  s.maker = std::make_unique<maker_service::MakerService>(s.ca);
  // The root certificate is written before the environment points at it. The variables are
  // process-wide and overwrite earlier values, so a second host prepared in the same process
  // redirects both to its own maker.
  s.ca.write_root(folder / "ca.pem");
  ::setenv(mesh_vpn::service_endpoint::BASE_ADDRESS_VARIABLE, s.maker->base_address().c_str(), 1);
  ::setenv(mesh_vpn::service_endpoint::TRUST_ANCHOR_VARIABLE, (folder / "ca.pem").c_str(), 1);
  s.config = mesh_vpn::admission::fixtures::gateway_config();
  s.config.identity_path = folder / "host.key";
  const auto host_key = mesh_vpn::identity::IdentityStore::load_or_generate(s.config.identity_path);
  if (!host_key) return std::unexpected(mesh_vpn::to_string(host_key.error()));
  s.identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(host_key->verifying_key());
  s.config.vantorel = mesh_vpn::config::VantorelHostConfig{mesh_vpn::home_runtime::testing::HOST_ID, "Demo host"};
  s.config.home_host = s.link.policy();
  s.config.dns_servers = {s.lan->lan_ipv4()};
  // The maker checks each proof against this identity text, which comes from the same key file the
  // configuration names; proofs made with another key would be answered with 401.
  s.maker->register_host(platform::uuid::to_string(mesh_vpn::home_runtime::testing::HOST_ID), s.identity);

  const auto administration_store = vantorel_host::daemon::web_admin_store();
  const auto config_folder = folder / "config";
  const auto administration = administration_store->establish(config_folder);
  if (!administration) return std::unexpected(administration.error().to_string());
  if (auto saved = mesh_vpn::host_pairing::account::save(*administration, s.config); !saved) {
    return std::unexpected(mesh_vpn::to_string(saved.error()));
  }

  mesh_vpn::controller::Seams backend;
  // The lambda holds its own share of the seed list and reads it when called, so the address
  // start() stores later is seen although the list is still empty here.
  backend.service = road::home_link_service(
      [seeds = s.seeds]() -> mesh_vpn::VpnResult<std::vector<std::string>> { return *seeds; }, s.link);
  auto created = mesh_vpn::controller::BackendController::create(std::move(backend));
  if (!created) return std::unexpected(mesh_vpn::to_string(created.error()));
  s.controller = std::move(*created);
  if (auto configured = s.controller->configure_host(*administration, s.config); !configured) {
    return std::unexpected(mesh_vpn::to_string(configured.error()));
  }

  // The administration page, without a password on this machine's loopback.
  if (auto open = administration_store->allow_local_without_password(*administration); !open) {
    return std::unexpected(open.error().to_string());
  }
  auto prepared = administration_store->prepare(*administration, config_folder);
  if (!prepared) return std::unexpected(prepared.error().to_string());
  rt::Notify wake;
  s.controller->set_event_notifier([wake] { wake.notify_waiters(); });
  // The page's views of the host, as the program builds them.
  auto confirmed = vantorel_host::host_views::load_confirmed_host(s.config, *administration, config_folder);
  if (!confirmed) return std::unexpected(confirmed.error());
  const auto views = vantorel_host::host_views::build(s.controller, *confirmed, *administration, config_folder);
  web_admin::AdministrationInputs inputs;
  inputs.backend = std::make_shared<vantorel_host::daemon::BackendView>(s.controller, *confirmed, views.devices);
  vantorel_host::host_views::install(views, inputs);
  inputs.directory = *administration;
  inputs.settings = (*prepared)->settings;
  inputs.identity = s.identity;
  inputs.changes = wake;
  inputs.port = (*prepared)->settings.port;
  inputs.claim = std::move((*prepared)->claim);
  s.page_inputs.emplace(std::move(inputs));
  return std::unique_ptr<LiveHost>(new LiveHost(std::move(state)));
}

rt::Task<std::expected<void, std::string>> LiveHost::start(int listening_fd, RelayPath host_path) {
  State& s = *state_;
  // Owning the descriptor first means that the early returns below give it up too, as the caller
  // has handed it over.
  web_admin::storage::beneath::OwnedFd listener(listening_fd);
  if (s.started || !s.page_inputs) co_return std::unexpected(std::string("already started"));
  s.started = true;
  auto relay_started = test_relay::TestRelay::start({});
  if (!relay_started) co_return std::unexpected(relay_started.error());
  s.relay = std::move(*relay_started);
  s.relay_address = veltra_proto::to_string(s.relay->address());
  *s.seeds = {host_path ? host_path(s.relay_address) : s.relay_address};
  // The page task owns the sending end and reports through it when it is ready; a wait that yields
  // no value is taken as a page that did not start.
  auto [page_ready, page_readiness] = rt::oneshot::channel<std::monostate>();
  s.serving_page.emplace(
      rt::spawn(web_admin::serve(std::move(*s.page_inputs), std::move(listener), s.page, std::move(page_ready))));
  s.page_inputs.reset();
  auto page_up = co_await std::move(page_readiness);
  if (!page_up) co_return std::unexpected(std::string("the administration page did not start"));
  if (auto running = s.controller->start(s.config); !running) {
    co_return std::unexpected(mesh_vpn::to_string(running.error()));
  }
  // A successful controller start does not yet mean a running service, so the state is polled
  // every 50 ms until it is Running or ROAD_LIMIT has passed; the error then carries the
  // controller's latest message.
  const platform::Instant end = rt::now() + road::ROAD_LIMIT;
  while (s.controller->snapshot().state != mesh_vpn::telemetry::StatusCode::Running) {
    if (rt::now() >= end) co_return std::unexpected("the host service never ran: " + s.controller->snapshot().message);
    auto pausing = rt::sleep(50ms);
    co_await std::move(pausing);
  }
  co_return std::expected<void, std::string>();
}

// Ends the service first, then the page, then the relay, so the service is not left running
// without its relay. The page task is awaited for at most ROAD_LIMIT and the outcome is ignored;
// after a start() that failed before spawning it there is nothing to await.
rt::Task<void> LiveHost::stop() {
  State& s = *state_;
  s.controller->stop();
  s.page.stop();
  if (s.serving_page) {
    auto ending = rt::timeout(road::ROAD_LIMIT, std::move(*s.serving_page));
    co_await std::move(ending);
    s.serving_page.reset();
  }
  s.relay.reset();
}

const std::string& LiveHost::identity() const {
  return state_->identity;
}

// Takes both steps of a pairing at once: a pending entry is inserted and then confirmed with the
// same identity, pairing id and request id. The ids are fresh for each call, and a refusal at
// either step is returned as text.
std::expected<void, std::string> LiveHost::pair_in_registry(const std::string& device_identity,
                                                            const std::string& name) {
  mesh_vpn::device_registry::DeviceRegistration registration;
  registration.client_identity = device_identity;
  registration.display_name = name;
  registration.pairing_id = platform::uuid::random_v4();
  registration.confirmation_request_id = platform::uuid::random_v4();
  const auto registry = state_->controller->home()->registry();
  if (auto pending = registry->insert_pending(registration); !pending) {
    return std::unexpected(to_string(pending.error()));
  }
  if (auto confirmed = registry->confirm(registration.client_identity, registration.pairing_id,
                                         registration.confirmation_request_id);
      !confirmed) {
    return std::unexpected(to_string(confirmed.error()));
  }
  return {};
}

test_device::DeviceOptions LiveHost::device_options() const {
  return {.seed_relays = {state_->relay_address}, .adjust_network = mesh_vpn::mesh::testing::for_test_relays};
}

const home_lan::HomeLan& LiveHost::lan() const { return *state_->lan; }

std::string LiveHost::status_line() const {
  // One snapshot feeds the whole line, so its numbers belong together, as in "host running, 1
  // relay(s), 12 packets in, 9 packets out, 0 dropped".
  const auto snapshot = state_->controller->snapshot();
  return "host " + std::string(snapshot.state == mesh_vpn::telemetry::StatusCode::Running ? "running" : "not running") +
         ", " + std::to_string(snapshot.connected_relays) + " relay(s), " + std::to_string(snapshot.packets_received) +
         " packets in, " + std::to_string(snapshot.packets_sent) + " packets out, " +
         std::to_string(snapshot.dropped) + " dropped";
}

}  // namespace live_host
