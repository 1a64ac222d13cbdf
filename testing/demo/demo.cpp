// `make demo`: the whole road on this machine for a new user to watch. The test home network
// (dnsmasq and an HTTP server in a namespace of its own), the test relay on loopback, the
// host service as the controller runs it over the home link, and a paired test device in a
// namespace of its own that is admitted and fetches the home's page with curl. Each step is
// printed; then it keeps running until Ctrl+C, so the device's namespace can be explored.
// With --once it stops after the fetch, exiting 0 only when the page arrived.
// Test support only: needs root, for the namespaces.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "home_lan/http_file.hpp"
#include "main_road/road.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temporary_folder.hpp"

namespace vantorel_demo {

namespace rt = platform::runtime;
namespace road = mesh_vpn::service::main_road;
using namespace std::chrono_literals;

constexpr std::uint16_t PAGE_PORT = 80;
constexpr const char* PAGE = "Hello from the home network.\n";

void say(const std::string& line) {
  std::printf("demo: %s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "demo: %s\n", why.c_str());
  return 1;
}

// What the host's status says about the road.
std::string host_status(const road::HostRig& host) {
  const auto snapshot = host.rig.status->snapshot();
  return "host " + std::string(snapshot.state == mesh_vpn::telemetry::StatusCode::Running ? "running" : "not running") +
         ", " + std::to_string(snapshot.connected_relays) + " relay(s), " + std::to_string(snapshot.packets_received) +
         " packets in, " + std::to_string(snapshot.packets_sent) + " packets out, " +
         std::to_string(snapshot.dropped) + " dropped";
}

int run(bool once) {
  // Ctrl+C and SIGTERM are waited for by this thread alone: block them before any thread starts.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  if (!test_support::enter_private_network_namespace()) {
    std::fprintf(stderr, "demo: network namespaces were refused: run the demo as root\n");
    return 77;
  }
  platform::log::set_filter(*platform::log::Filter::parse("warn"));
  auto folder = test_support::TemporaryFolder::create("vantorel-demo-");
  if (!folder) return fail(folder.error());

  say("starting the test home network (dnsmasq, avahi and a web server in a namespace)");
  auto lan = home_lan::HomeLan::start({.log_queries = false});
  if (!lan) return fail(lan.error().text);
  road::HomeLink link;
  if (const std::string fault = link.prepare(**lan, folder->path()); !fault.empty()) return fail(fault);
  const platform::net::IpAddr nas = (*lan)->options().zone_names.front().ipv4;
  const auto page_file = folder->path() / "index.html";
  std::ofstream(page_file) << PAGE;
  const auto pages = home_lan::HttpFileServer::start(**lan, {nas, PAGE_PORT}, page_file);
  if (!pages) return fail("the home's web server did not start");
  say("home network up: nas.home.arpa is " + platform::net::to_string(nas) + ", serving a page on port 80");

  road::HostRig host;
  if (const std::string fault = host.prepare(folder->path(), link, (*lan)->lan_ipv4()); !fault.empty()) {
    return fail(fault);
  }
  say("host prepared: a device \"Test phone\" is paired in its registry");

  // The relay, the host service and the device run on this runtime between the block_on calls.
  auto runtime = rt::Runtime::multi_thread({});
  std::unique_ptr<test_relay::TestRelay> relay;
  std::unique_ptr<test_device::TestDevice> device;
  rt::CancellationToken stop;
  std::optional<rt::JoinHandle<mesh_vpn::VpnResult<void>>> serving;
  const std::string started = runtime.block_on([&]() -> rt::Task<std::string> {
    auto relay_started = test_relay::TestRelay::start({});
    if (!relay_started) co_return relay_started.error();
    relay = std::move(*relay_started);
    const std::vector<std::string> seeds = {veltra_proto::to_string(relay->address())};
    say("test relay listening on " + seeds.front());
    serving.emplace(rt::spawn(host.serve(seeds, link, stop)));
    const platform::Instant end = rt::now() + road::ROAD_LIMIT;
    while (host.rig.status->snapshot().state != mesh_vpn::telemetry::StatusCode::Running) {
      if (rt::now() >= end) co_return "the host service never ran: " + host.rig.status->snapshot().message;
      auto pausing = rt::sleep(50ms);
      co_await std::move(pausing);
    }
    say("host service running: " + host_status(host));
    auto device_starting = test_device::TestDevice::start(
        {.seed_relays = seeds, .identity_key = host.device_key, .adjust_network = mesh_vpn::mesh::testing::for_test_relays});
    auto device_started = co_await std::move(device_starting);
    if (!device_started) co_return device_started.error();
    device = std::move(*device_started);
    say("test device connected to the relay; asking the host for admission");
    auto admitting = device->admit(host.rig.host);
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
    if (fetched.status != 0 || fetched.output != PAGE) {
      status = fail("the device did not get the home's page (curl exit " + std::to_string(fetched.status) + ")");
    } else {
      say("the device reached the home through the relay: " + host_status(host));
    }
  }
  if (status == 0 && !once) {
    say("running until Ctrl+C");
    int signal = 0;
    sigwait(&stopping, &signal);
  }

  say("stopping");
  runtime.block_on([&]() -> rt::Task<void> {
    if (device) {
      auto device_stopping = device->stop();
      co_await std::move(device_stopping);
    }
    stop.cancel();
    if (serving) {
      auto ending = rt::timeout(road::ROAD_LIMIT, std::move(*serving));
      co_await std::move(ending);
    }
    relay.reset();
  }());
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
