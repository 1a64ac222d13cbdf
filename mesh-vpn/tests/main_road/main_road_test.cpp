// The main road end to end: the host service as the controller runs it (preflight, mesh pool,
// user-space gateway, attached service) with the test home network behind its home link, the
// test relay in a namespace of its own between it and the test device, and the device's
// kernel and ordinary programs (curl, dig, a UDP socket) in the device's own namespace. The
// device is paired (confirmed in the host's registry) and admitted; then a large download
// arrives byte-exact, a home name resolves through Home DNS and a ".local" name through Home
// mDNS, UDP echoes (also a datagram that fills the tunnel's MTU); a batch forged by another
// identity is dropped and counted; the road comes back after the relay restarts; and once the
// owner removes the device its traffic is dropped at the host.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home_lan/gtest.hpp"
#include "mesh_vpn/protocol.hpp"
#include "netstack_brastack/udp.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "road.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::service::main_road {
namespace main_road_test {

constexpr std::chrono::milliseconds DOWNLOAD_LIMIT = 15min;
constexpr std::size_t DOWNLOAD_BYTES = 100ULL << 20;
constexpr std::uint16_t HTTP_PORT = 8080;

TEST(MainRoad, ADeviceReachesTheHomeThroughTheRelayMeshUntilItIsRemoved) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off,mesh_vpn=warn");
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.log_queries = false});
  test_support::TemporaryFolder folder("main-road-");
  HomeLink home;
  const std::string link_fault = home.prepare(*lan, folder.path());
  ASSERT_EQ(link_fault, "");
  const platform::net::IpAddr nas = lan->options().zone_names.front().ipv4;
  const platform::net::IpAddr printer = lan->options().local_names.front().ipv4;

  NasServers servers(*lan, folder.path(), DOWNLOAD_BYTES, HTTP_PORT);
  ASSERT_TRUE(servers.ready());
  const std::string& digest = servers.digest;
  UdpEcho& echo = servers.echo;

  HostRig host;
  const std::string host_fault = host.prepare(folder.path(), home, lan->lan_ipv4());
  ASSERT_EQ(host_fault, "");
  RelayNamespace relay_net;
  const std::string relay_net_fault = relay_net.prepare();
  ASSERT_EQ(relay_net_fault, "");
  const auto& rig = host.rig;
  const auto& status = rig.status;
  const std::string& device_identity = host.device_identity;

  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    test_relay::RelayConfig relay_config(relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
    auto relay = test_relay::TestRelay::start(relay_net.relay_options(relay_config));
    CO_ASSERT_TRUE(relay.has_value(), relay.error());
    const std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};
    const std::uint16_t relay_port = (*relay)->address().port;

    // The host service as the controller runs it.
    rt::CancellationToken stop;
    auto serving = rt::spawn(host.serve(seeds, home, stop));
    auto running = eventually([&] { return status->snapshot().state == telemetry::StatusCode::Running; });
    const bool up = co_await std::move(running);
    CO_ASSERT_TRUE(up, status->snapshot().message);

    auto device_starting = test_device::TestDevice::start(
        {.seed_relays = seeds, .identity_key = host.device_key, .adjust_network = mesh::testing::for_test_relays});
    auto device_started = co_await std::move(device_starting);
    CO_ASSERT_TRUE(device_started.has_value(), device_started.error());
    test_device::TestDevice& device = **device_started;
    auto admitting = device.admit(rig.host);
    auto admitted = co_await std::move(admitting);
    CO_ASSERT_TRUE(admitted.has_value(), admitted.error());

    // A 100 MB download, byte-exact.
    auto fetching = rt::spawn_blocking([&] {
      return device.run("curl -sS --fail http://" + platform::net::to_string(nas) + ":" +
                            std::to_string(HTTP_PORT) + "/payload.bin | sha256sum",
                        DOWNLOAD_LIMIT);
    });
    auto fetched = co_await std::move(fetching);
    CO_ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(fetched->status, 0) << fetched->output;
    EXPECT_EQ(fetched->output.substr(0, 64), digest) << fetched->output;

    // Names: the home zone through Home DNS, ".local" through Home mDNS.
    const std::vector<std::pair<std::string, platform::net::IpAddr>> names = {{"nas.home.arpa", nas},
                                                                              {"printer.local", printer}};
    for (const auto& [name, address] : names) {
      auto asking = rt::spawn_blocking([&device, name] { return look_up(device, name); });
      auto asked = co_await std::move(asking);
      CO_ASSERT_TRUE(asked.has_value());
      EXPECT_EQ(*asked, platform::net::to_string(address) + "\n") << name;
    }

    // UDP echo.
    auto echoing = rt::spawn_blocking([&] { return echoes(device, nas, "over the road", ROAD_LIMIT); });
    auto echoed = co_await std::move(echoing);
    EXPECT_TRUE(echoed.has_value() && *echoed) << "UDP echo";
    // A datagram that fills the device's tunnel MTU (a 1,500-byte IP packet) comes back whole.
    const std::string full_size(1'500 - 28, 'm');
    auto echoing_full = rt::spawn_blocking([&] { return echoes(device, nas, full_size, ROAD_LIMIT); });
    auto echoed_full = co_await std::move(echoing_full);
    EXPECT_TRUE(echoed_full.has_value() && *echoed_full) << "UDP echo of a full-size packet";

    // A batch from an identity the host never admitted, claiming the device's address.
    {
      rt::CancellationToken forger_token;
      auto forger_telemetry = telemetry::Telemetry::create(platform::system_clock());
      auto forger_starting = mesh::MeshPool::start(mesh::testing::live_pool_start(seeds, forger_telemetry, forger_token));
      auto forger_started = co_await std::move(forger_starting);
      CO_ASSERT_TRUE(forger_started.has_value(), to_string(forger_started.error()));
      auto& [forger, forger_payloads] = *forger_started;
      const std::string forged = "forged";
      auto packet = netstack_brastack::udp::WriteHalf::build(
          std::vector<std::uint8_t>(forged.begin(), forged.end()), {device.admission()->tunnel_ip, 40000},
          {nas, ECHO_PORT});
      CO_ASSERT_TRUE(packet.has_value());
      const std::vector<std::vector<std::uint8_t>> packets = {*packet};
      auto batch = protocol::encode(packets);
      CO_ASSERT_TRUE(batch.has_value());
      const std::uint64_t before = dropped_at(status);
      const std::size_t refused_before = refused_batches(log);
      // The first sends fail closed while the forger's circuit is still being built.
      const platform::Instant end = rt::now() + ROAD_LIMIT;
      for (;;) {
        auto sending = forger->send_routed(rig.host, *batch);
        auto sent = co_await std::move(sending);
        if (sent) break;
        CO_ASSERT_TRUE(rt::now() < end, to_string(sent.error()));
        auto pausing = rt::sleep(100ms);
        co_await std::move(pausing);
      }
      auto counted = eventually(
          [&] { return dropped_at(status) > before && refused_batches(log) > refused_before; });
      const bool forged_counted = co_await std::move(counted);
      EXPECT_TRUE(forged_counted) << "the forged batch is counted as dropped";
      EXPECT_FALSE(echo.heard(forged));
      auto forger_stopping = forger->shutdown();
      co_await std::move(forger_stopping);
    }

    // The relay restarts where it stood; the road comes back.
    relay->reset();
    // The old relay's socket closes as its tasks end.
    auto restarting = eventually([&] {
      relay = test_relay::TestRelay::start(relay_net.relay_options(relay_config, relay_port));
      return relay.has_value();
    });
    const bool restarted = co_await std::move(restarting);
    CO_ASSERT_TRUE(restarted, relay.error());
    auto returning = rt::spawn_blocking([&] { return echoes(device, nas, "after the restart", ROAD_LIMIT); });
    auto returned = co_await std::move(returning);
    EXPECT_TRUE(returned.has_value() && *returned) << "UDP echo after the relay restarted";

    // The owner removes the device: its lease goes, and its packets are dropped at the host.
    auto removing = rig.runtime->remove_device(device_identity);
    auto removed = co_await std::move(removing);
    CO_ASSERT_TRUE(removed.has_value());
    auto stopping = traffic_stops(device, nas, echo, status, log, "after the removal");
    const std::string stopped = co_await std::move(stopping);
    EXPECT_EQ(stopped, "");

    auto device_stopping = device.stop();
    co_await std::move(device_stopping);
    stop.cancel();
    auto ending = rt::timeout(ROAD_LIMIT, std::move(serving));
    auto ended = co_await std::move(ending);
    CO_ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_TRUE(**ended) << to_string((*ended)->error());
  }());
}

}  // namespace main_road_test
}  // namespace mesh_vpn::service::main_road
