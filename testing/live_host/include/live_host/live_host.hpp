#pragma once
// The whole host on this machine, as its program runs it, for the demo and for tests that
// drive it end to end: the test home network (dnsmasq, avahi and a web server in a namespace
// of its own) with the host's link to it, the maker's service double with the host
// registered and its account linked, the test relay on loopback, the backend controller
// running the service over the home link, and the administration page (open without a
// password on loopback) over the program's own host views.
//
//   LiveHost::prepare(folder)    the home network, the maker, the controller, the page's inputs
//   host->start(listener)        the relay, the page on the listener, the service running
//   host->device_options()       what a test device needs to reach the host
//   host->stop()                 the service, the page and the relay end
//
// start() and stop() run inside a multi-threaded runtime; drop the host after stop(), while
// that runtime still exists. Needs root, in a network namespace of the caller's own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "home_lan/home_lan.hpp"

#include "platform/runtime/task.hpp"
#include "test_device/test_device.hpp"

namespace live_host {

// The administration page's port on the namespace's loopback.
inline constexpr std::uint16_t PAGE_PORT = 58443;
// What the home's web server serves, and where a device finds it (on the name's IPv4 address
// only).
inline constexpr const char* HOME_PAGE = "Hello from the home network.\n";
inline constexpr const char* HOME_PAGE_ADDRESS = "http://nas.home.arpa/";

class LiveHost {
 public:
  // Everything but what runs on the runtime, with its files in `folder`. What failed otherwise.
  // A benchmark may give the home network further names (its baselines' addresses).
  static std::expected<std::unique_ptr<LiveHost>, std::string> prepare(
      const std::filesystem::path& folder, home_lan::HomeLanOptions lan_options = {.log_queries = false});
  ~LiveHost();
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  // Where the host's service reaches the relay, given the relay's address ("ip:port"): a
  // benchmark puts an impairment proxy there. The relay itself by default.
  using RelayPath = std::function<std::string(const std::string& relay_address)>;

  // The relay, the page serving on `listening_fd` (a loopback listener on PAGE_PORT, taken
  // over) and the service, returning once the service runs. What failed otherwise.
  platform::runtime::Task<std::expected<void, std::string>> start(int listening_fd, RelayPath host_path = {});
  platform::runtime::Task<void> stop();

  // The host's identity text: the mesh address devices admit to and pair with.
  const std::string& identity() const;
  // A device paired in the host's registry, as pairing and the maker's confirmation leave it.
  std::expected<void, std::string> pair_in_registry(const std::string& device_identity, const std::string& name);
  // The seed relays and the relays' network settings for a test device; after start().
  test_device::DeviceOptions device_options() const;
  // The test home network.
  const home_lan::HomeLan& lan() const;
  // One line on the host's state and traffic.
  std::string status_line() const;

 private:
  struct State;
  explicit LiveHost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace live_host
