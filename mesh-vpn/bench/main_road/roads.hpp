#pragma once
// The road under test, built one of two ways:
//   own   the relay in a network namespace of its own behind a veth link, so that its
//         datagrams cross a real link, and the relay, the host service and the device each
//         on a runtime of its own with threads named after it (relay, host, device), as on
//         three machines, so that the CPU and context switches of each party can be told
//         apart; the host service runs as the controller's service seam starts it, without
//         the backend controller or the administration page.
//   demo  exactly as `make demo` builds it (the live-host fixture): the relay on loopback
//         beside the host, the backend controller running the service with the
//         administration page open, and the relay, the page and the device sharing one
//         runtime (named "demo" here; the demo leaves the default names), so the relay's
//         and the device's threads cannot be told apart.
// Either way the home network is the same test home network, the host's link to it the
// same veth, and the device the same test device in a namespace of its own.

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../road_parties.hpp"
#include "daemon/listener.hpp"
#include "home_lan/home_lan.hpp"
#include "live_host/live_host.hpp"
#include "proc_counts.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_device/test_device.hpp"

namespace main_road_bench {

namespace road = mesh_vpn::service::main_road;
namespace rt = platform::runtime;

class Road {
 public:
  virtual ~Road() = default;
  virtual const home_lan::HomeLan& lan() const = 0;
  virtual test_device::TestDevice& device() = 0;
  // The parties whose threads carry the road, and the context switches of each so far.
  virtual std::vector<std::string> parties() const = 0;
  virtual std::vector<double> party_switches() const = 0;
  // A line on the host's own counts.
  virtual std::string host_line() const = 0;
  virtual void stop() = 0;
};

// Threads of this process that are the benchmark's own, not the road's: the main thread,
// the home's echo and the proxies.
inline bool benchmark_thread(const std::string& name) { return name == "bench" || name == "impair"; }

class OwnRoad final : public Road {
 public:
  std::string start(const std::filesystem::path& folder, home_lan::HomeLanOptions lan_options,
                    mesh_vpn_bench::RelaySeedsFor seeds_for, test_device::DeviceOptions device_options) {
    auto lan = home_lan::HomeLan::start(std::move(lan_options));
    if (!lan) return lan.error().text;
    lan_ = std::move(*lan);
    if (std::string fault = link_.prepare(*lan_, folder); !fault.empty()) return fault;
    if (std::string fault = host_.prepare(folder, link_, lan_->lan_ipv4()); !fault.empty()) return fault;
    if (std::string fault = relay_net_.prepare(); !fault.empty()) return fault;
    return parties_.start(relay_net_, host_, link_, std::move(device_options), std::move(seeds_for));
  }
  const home_lan::HomeLan& lan() const override { return *lan_; }
  test_device::TestDevice& device() override { return parties_.device(); }
  std::vector<std::string> parties() const override { return {"relay", "host", "device"}; }
  std::vector<double> party_switches() const override {
    const auto threads = threads_by_name();
    std::vector<double> switches;
    for (const std::string& party : parties()) {
      switches.push_back(threads.contains(party) ? threads.at(party).switches : 0);
    }
    return switches;
  }
  std::string host_line() const override {
    const auto snapshot = host_.rig.status->snapshot();
    return "host packets received " + std::to_string(snapshot.packets_received) + ", sent " +
           std::to_string(snapshot.packets_sent) + ", dropped " + std::to_string(snapshot.dropped);
  }
  void stop() override { parties_.stop(); }

 private:
  std::unique_ptr<home_lan::HomeLan> lan_;
  road::HomeLink link_;
  road::HostRig host_;
  road::RelayNamespace relay_net_;
  mesh_vpn_bench::RoadParties parties_;
};

class DemoRoad final : public Road {
 public:
  std::string start(const std::filesystem::path& folder, home_lan::HomeLanOptions lan_options,
                    mesh_vpn_bench::RelaySeedsFor seeds_for, std::optional<std::uint16_t> mtu) {
    main_thread_ = static_cast<pid_t>(::syscall(SYS_gettid));
    auto listener = vantorel_host::daemon::Listener::bind_loopback(live_host::PAGE_PORT);
    if (!listener) return "cannot listen on 127.0.0.1:58443: " + listener.error().message();
    auto prepared = live_host::LiveHost::prepare(folder, std::move(lan_options));
    if (!prepared) return prepared.error();
    host_ = std::move(*prepared);
    const auto device_key = std::make_shared<const relay_lib::crypto::SigningKey>(
        relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
    const std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(device_key->verifying_key());
    if (auto paired = host_->pair_in_registry(identity, "Demo phone"); !paired) return paired.error();
    return runtime_.block_on([&]() -> rt::Task<std::string> {
      auto starting = host_->start(listener->release(), [&](const std::string& relay) { return seeds_for(relay).host; });
      auto running = co_await std::move(starting);
      if (!running) co_return running.error();
      auto options = host_->device_options();
      options.seed_relays = {seeds_for(options.seed_relays.front()).device};
      options.identity_key = device_key;
      if (mtu) options.mtu = *mtu;
      auto device_starting = test_device::TestDevice::start(std::move(options));
      auto device_started = co_await std::move(device_starting);
      if (!device_started) co_return device_started.error();
      device_ = std::move(*device_started);
      auto admitting = device_->admit(host_->identity());
      auto admitted = co_await std::move(admitting);
      co_return admitted ? std::string() : admitted.error();
    }());
  }
  const home_lan::HomeLan& lan() const override { return host_->lan(); }
  test_device::TestDevice& device() override { return *device_; }
  std::vector<std::string> parties() const override { return {"relay+device+page", "host"}; }
  // The shared runtime's threads, and every other thread of the process that is not the
  // benchmark's: the host's controller and service.
  std::vector<double> party_switches() const override {
    std::vector<double> switches(2, 0);
    for_each_task("self", [&](const std::string& task) {
      if (task.ends_with("/" + std::to_string(main_thread_))) return;
      std::string name;
      stat_cpu_seconds(task + "/stat", &name);
      const std::string stem = name.substr(0, name.find('-'));
      if (benchmark_thread(stem)) return;
      switches[stem == "demo" ? 0 : 1] += task_switches(task + "/status");
    });
    return switches;
  }
  std::string host_line() const override { return host_->status_line(); }
  void stop() override {
    runtime_.block_on([&]() -> rt::Task<void> {
      if (device_) {
        auto device_stopping = device_->stop();
        co_await std::move(device_stopping);
      }
      auto host_stopping = host_->stop();
      co_await std::move(host_stopping);
    }());
    host_.reset();
  }

 private:
  pid_t main_thread_ = 0;
  std::unique_ptr<live_host::LiveHost> host_;
  rt::Runtime runtime_ = rt::Runtime::multi_thread({.thread_name = "demo", .blocking_thread_name = "demo-block"});
  std::unique_ptr<test_device::TestDevice> device_;
};

}  // namespace main_road_bench
