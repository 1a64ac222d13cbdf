#pragma once
// Interface lists written as text, an interface source that hands them out, and the
// commands that shape the test's own network namespace.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/home_setup/interfaces.hpp"
#include "platform/net/ip.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::home_setup::testing {

inline platform::net::IpAddr address(const std::string& text) { return platform::net::parse_ip(text).value(); }
inline platform::net::IpNet network(const std::string& text) { return platform::net::parse_net(text).value(); }

inline std::vector<platform::net::IpNet> networks(std::initializer_list<const char*> texts) {
  std::vector<platform::net::IpNet> out;
  for (const char* text : texts) out.push_back(network(text));
  return out;
}

inline std::vector<platform::net::IpAddr> addresses(std::initializer_list<const char*> texts) {
  std::vector<platform::net::IpAddr> out;
  for (const char* text : texts) out.push_back(address(text));
  return out;
}

inline constexpr HardwareAddress MAC_A{0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
inline constexpr HardwareAddress MAC_B{0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

// A wired interface that is up, running and operational, with "address/prefix" entries of
// either family in the order given.
inline SystemInterface wired(std::string name, std::initializer_list<const char*> entries,
                             HardwareAddress mac = MAC_A) {
  static std::atomic<std::uint32_t> next_index{2};
  SystemInterface out;
  out.index = next_index.fetch_add(1);
  out.name = std::move(name);
  out.type = InterfaceType::Ethernet;
  out.hardware_address = mac;
  out.flags = INTERFACE_FLAG_UP | INTERFACE_FLAG_RUNNING;
  out.operational_up = true;
  out.physical = true;
  for (const char* entry : entries) {
    const platform::net::IpNet given = network(entry);
    (given.address().is_v4() ? out.ipv4 : out.ipv6).push_back({given.address(), given.prefix()});
  }
  return out;
}

// Hands out the lists it is given: call n gets lists[n], the last one from then on.
class FakeInterfaceSource final : public InterfaceSource {
 public:
  explicit FakeInterfaceSource(std::vector<SystemInterface> list = {}, std::filesystem::path resolver_file = {})
      : lists_{std::move(list)}, resolver_file_(std::move(resolver_file)) {}

  std::expected<std::vector<SystemInterface>, HomeSetupError> interfaces() const override {
    // Readings that overlap show up in the highest count of readers at once; a pause
    // widens the window in which they would.
    const int readers = ++inside_;
    int seen = most_inside_.load();
    while (readers > seen && !most_inside_.compare_exchange_weak(seen, readers)) {
    }
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    --inside_;
    std::lock_guard guard(lock_);
    const std::size_t call = calls_++;
    if (failure_) return std::unexpected(*failure_);
    return lists_[std::min(call, lists_.size() - 1)];
  }
  std::optional<std::string> default_route_interface() const override {
    std::lock_guard guard(lock_);
    return default_interface_;
  }
  std::filesystem::path resolver_file() const override { return resolver_file_; }

  // The lists of the following calls, the last one for every call after them.
  void script(std::vector<std::vector<SystemInterface>> lists) {
    std::lock_guard guard(lock_);
    lists_ = std::move(lists);
    lists_.insert(lists_.begin(), calls_, {});  // calls already made keep their places
  }
  void set(std::vector<SystemInterface> list) { script({std::move(list)}); }
  void fail_with(std::optional<HomeSetupError> failure) {
    std::lock_guard guard(lock_);
    failure_ = std::move(failure);
  }
  void set_default_interface(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    default_interface_ = std::move(name);
  }
  std::size_t calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  // Each reading of the list takes at least this long; set before the source is shared.
  void pause_each_reading(std::chrono::milliseconds pause) { pause_ = pause; }
  int most_readers_at_once() const { return most_inside_.load(); }

 private:
  mutable std::mutex lock_;
  mutable std::size_t calls_ = 0;
  std::vector<std::vector<SystemInterface>> lists_;
  std::optional<HomeSetupError> failure_;
  std::optional<std::string> default_interface_;
  std::filesystem::path resolver_file_;
  std::chrono::milliseconds pause_{0};
  mutable std::atomic<int> inside_{0};
  mutable std::atomic<int> most_inside_{0};
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Runs an ip(8) command line in the test's namespace; false when it fails.
inline bool ip_command(const std::string& arguments) {
  return test_support::run_command("ip " + arguments + " >/dev/null 2>&1");
}

// A link that carries no traffic and stays down: a dummy where the kernel has the module,
// else an intermediate functional block. No IPv6 link-local address is made for it.
inline bool add_quiet_link(const std::string& name) {
  const bool added = ip_command("link add " + name + " type dummy") || ip_command("link add " + name + " type ifb");
  return added && ip_command("link set " + name + " addrgenmode none");
}

// Deletes the links it was given when the test ends, whatever the outcome.
class NamespaceLinks {
 public:
  NamespaceLinks() = default;
  NamespaceLinks(const NamespaceLinks&) = delete;
  NamespaceLinks& operator=(const NamespaceLinks&) = delete;
  ~NamespaceLinks() {
    for (const std::string& name : names_) ip_command("link del " + name);
  }
  void own(std::string name) { names_.push_back(std::move(name)); }

 private:
  std::vector<std::string> names_;
};

// The namespace's IPv6 addresses are usable at once (no duplicate address detection), so no
// address message comes later by itself.
inline void settle_namespace_addresses() {
  for (const char* scope : {"all", "default"}) {
    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + scope + "/accept_dad") << "0";
  }
}

}  // namespace mesh_vpn::home_setup::testing
