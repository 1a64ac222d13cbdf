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
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/listener.hpp"
#include "live_host/live_host.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_device/test_device.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temporary_folder.hpp"

namespace vantorel_demo {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: every step waits for an event, on a machine that may be loaded.
constexpr auto STEP_LIMIT = 90s;

void say(const std::string& line) {
  std::printf("demo: %s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "demo: %s\n", why.c_str());
  return 1;
}

// The page's device list as a browser on this machine gets it: a session without a password,
// then the list with the session's cookie and the token its answer handed out; empty when
// either request fails.
std::string page_devices(const std::filesystem::path& cookies) {
  const std::string page = "http://127.0.0.1:58443";
  const std::string headers = cookies.string() + ".headers";
  const std::string command = "curl -sS --max-time 10 -c " + cookies.string() + " -D " + headers +
                              " -X POST -H 'Origin: " + page + "' -H 'Content-Type: application/json' -d '{}' " + page +
                              "/api/local-session && curl -sS --fail --max-time 10 -b " + cookies.string() +
                              " -H \"X-Vantorel-Csrf: $(sed -n 's/^x-vantorel-csrf: *//Ip' " + headers +
                              " | tr -d '\\r')\" " + page + "/api/devices";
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
    auto bound = vantorel_host::daemon::Listener::bind_loopback(live_host::PAGE_PORT);
    if (!bound) return fail("cannot listen on 127.0.0.1:58443: " + bound.error().message());
    outside.emplace(std::move(*bound));
  }
  if (!test_support::enter_private_network_namespace()) {
    std::fprintf(stderr, "demo: network namespaces were refused: run the demo as root\n");
    return 77;
  }
  auto page_listener = outside ? std::move(*outside)
                              : vantorel_host::daemon::Listener::bind_loopback(live_host::PAGE_PORT)
                                    .value_or(vantorel_host::daemon::Listener());
  if (page_listener.fd() < 0) return fail("cannot listen on 127.0.0.1:58443");
  const std::string page_address = "http://127.0.0.1:58443/";
  // The device kernel's IPv6 router solicitations are refused with a warning each; only
  // errors would matter here.
  platform::log::set_filter(*platform::log::Filter::parse("error"));
  auto folder = test_support::TemporaryFolder::create("vantorel-demo-");
  if (!folder) return fail(folder.error());

  say("starting the test home network (dnsmasq, avahi and a web server in a namespace) and the host");
  auto prepared = live_host::LiveHost::prepare(folder->path());
  if (!prepared) return fail(prepared.error());
  std::unique_ptr<live_host::LiveHost> host = std::move(*prepared);
  const auto device_key = std::make_shared<const relay_lib::crypto::SigningKey>(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
  const std::string device_identity =
      relay_lib::crypto::AsymCrypt::verifying_key_to_string(device_key->verifying_key());
  if (auto paired = host->pair_in_registry(device_identity, "Demo phone"); !paired) return fail(paired.error());
  say("host prepared: a device \"Demo phone\" is paired in its registry");

  // The relay, the page and the device run on this runtime between the block_on calls.
  auto runtime = rt::Runtime::multi_thread({});
  std::unique_ptr<test_device::TestDevice> device;
  const std::string started = runtime.block_on([&]() -> rt::Task<std::string> {
    auto starting = host->start(page_listener.release());
    auto running = co_await std::move(starting);
    if (!running) co_return running.error();
    say("host service running: " + host->status_line());
    auto options = host->device_options();
    options.identity_key = device_key;
    auto device_starting = test_device::TestDevice::start(std::move(options));
    auto device_started = co_await std::move(device_starting);
    if (!device_started) co_return device_started.error();
    device = std::move(*device_started);
    say("test device connected to the relay; asking the host for admission");
    auto admitting = device->admit(host->identity());
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return admitted.error();
    say("device admitted with tunnel address " + platform::net::to_string(device->admission()->tunnel_ip));
    co_return std::string();
  }());

  int status = started.empty() ? 0 : fail(started);
  if (status == 0) {
    // The home's web server listens on the name's IPv4 address only.
    const std::string command = std::string("curl -4 -sS --fail --max-time 60 ") + live_host::HOME_PAGE_ADDRESS;
    say("device runs: " + command);
    const test_device::CommandResult fetched = device->run(command, 90s);
    std::printf("%s", fetched.output.c_str());
    if (fetched.status != 0 || fetched.output != live_host::HOME_PAGE) {
      status = fail("the device did not get the home's page (curl exit " + std::to_string(fetched.status) + ")");
    } else {
      say("the device reached the home through the relay: " + host->status_line());
    }
  }
  if (status == 0 && once) {
    // The page shows the device as connected; a listing taken while the lease table is being
    // written shows it as not connected, so ask again until the limit.
    const auto end = std::chrono::steady_clock::now() + STEP_LIMIT;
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

  // A line per step, so a stop that hangs shows where.
  runtime.block_on([&]() -> rt::Task<void> {
    if (device) {
      say("stopping the test device");
      auto device_stopping = device->stop();
      co_await std::move(device_stopping);
    }
    say("stopping the host service, its page and the relay");
    auto host_stopping = host->stop();
    co_await std::move(host_stopping);
  }());
  say("stopping the test home network (dnsmasq, avahi and the web server)");
  host.reset();
  say("stopped");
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
