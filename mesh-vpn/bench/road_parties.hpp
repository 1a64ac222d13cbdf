#pragma once
// The road's three parties for the benchmarks, each on a runtime of its own as on three
// machines: the test relay in its namespace, the host service as the controller runs it, and
// a paired test device admitted to the home. Their threads are named after them, so that the
// CPU of each stage can be told apart.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/main_road/road.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_relay/test_relay.hpp"

namespace mesh_vpn_bench {

namespace rt = platform::runtime;
namespace road = mesh_vpn::service::main_road;

// Where the host and the device reach the relay ("ip:port"): impairment proxies in between.
struct RelaySeeds {
  std::string host;
  std::string device;
};
using RelaySeedsFor = std::function<RelaySeeds(const std::string& relay_address)>;

class RoadParties {
 public:
  // What failed, or empty. `device_options` are the device's own; its seeds, key and relay
  // network are set here. Both reach the relay itself unless `seeds_for` says otherwise.
  std::string start(road::RelayNamespace& relay_net, road::HostRig& host, road::HomeLink& link,
                    test_device::DeviceOptions device_options = {}, RelaySeedsFor seeds_for = {}) {
    std::vector<std::string> seeds;
    std::vector<std::string> device_seeds;
    const std::string relay_started = relay_runtime_.block_on([&]() -> rt::Task<std::string> {
      test_relay::RelayConfig relay_config(relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
      auto started = test_relay::TestRelay::start(relay_net.relay_options(relay_config));
      if (!started) co_return started.error();
      relay_ = std::move(*started);
      const std::string relay = veltra_proto::to_string(relay_->address());
      const RelaySeeds through = seeds_for ? seeds_for(relay) : RelaySeeds{relay, relay};
      seeds = {through.host};
      device_seeds = {through.device};
      co_return std::string();
    }());
    if (!relay_started.empty()) return relay_started;
    const std::string host_started = host_runtime_.block_on([&]() -> rt::Task<std::string> {
      serving_.emplace(rt::spawn(host.serve(seeds, link, stop_)));
      auto running = road::eventually(
          [&] { return host.rig.status->snapshot().state == mesh_vpn::telemetry::StatusCode::Running; });
      const bool up = co_await std::move(running);
      co_return up ? std::string() : "the host service never ran";
    }());
    if (!host_started.empty()) return host_started;
    return device_runtime_.block_on([&]() -> rt::Task<std::string> {
      device_options.seed_relays = device_seeds;
      device_options.identity_key = host.device_key;
      device_options.adjust_network = mesh_vpn::mesh::testing::for_test_relays;
      auto device_starting = test_device::TestDevice::start(std::move(device_options));
      auto started = co_await std::move(device_starting);
      if (!started) co_return started.error();
      device_ = std::move(*started);
      auto admitting = device_->admit(host.rig.host);
      auto admitted = co_await std::move(admitting);
      co_return admitted ? std::string() : admitted.error();
    }());
  }

  // The device, the host service, then the relay.
  void stop() {
    if (device_) {
      device_runtime_.block_on([&]() -> rt::Task<void> {
        auto device_stopping = device_->stop();
        co_await std::move(device_stopping);
      }());
    }
    if (serving_) {
      host_runtime_.block_on([&]() -> rt::Task<void> {
        stop_.cancel();
        auto ending = rt::timeout(road::ROAD_LIMIT, std::move(*serving_));
        co_await std::move(ending);
      }());
      serving_.reset();
    }
    relay_runtime_.block_on([&]() -> rt::Task<void> {
      relay_.reset();
      co_return;
    }());
  }

  test_device::TestDevice& device() { return *device_; }

 private:
  rt::Runtime relay_runtime_ =
      rt::Runtime::multi_thread({.thread_name = "relay", .blocking_thread_name = "relay-block"});
  rt::Runtime host_runtime_ =
      rt::Runtime::multi_thread({.thread_name = "host", .blocking_thread_name = "host-block"});
  rt::Runtime device_runtime_ =
      rt::Runtime::multi_thread({.thread_name = "device", .blocking_thread_name = "device-block"});
  std::unique_ptr<test_relay::TestRelay> relay_;
  std::unique_ptr<test_device::TestDevice> device_;
  rt::CancellationToken stop_;
  std::optional<rt::JoinHandle<mesh_vpn::VpnResult<void>>> serving_;
};

}  // namespace mesh_vpn_bench
