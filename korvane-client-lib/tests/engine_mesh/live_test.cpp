// Two engines, a host and a device, on one test relay: each learns the other from the
// relay's JOINED notices, maintenance plans and verifies their circuits, live packets reach
// the other side's sink both ways, and a relay error drops the send session it names.

#include <algorithm>

#include <gtest/gtest.h>

#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "mesh.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::network::mesh_testing {
namespace {

// Some circuit of the engine verified with this target (a loopback verification names the owner).
bool has_verified_target(const NetworkEngine& engine, const std::string& peer) {
  for (const auto& circuit : engine.circuits()) {
    if (std::find(circuit.targets.begin(), circuit.targets.end(), peer) != circuit.targets.end()) return true;
  }
  return false;
}

std::vector<std::uint8_t> live_payload(std::string_view text) { return {text.begin(), text.end()}; }

TEST(EngineMeshTest, TwoEnginesLearnVerifyAndExchangeLivePackets) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  // The opening waits until the relay's JOINED notices have taught each engine where the
  // other is attached.
  with_two_members([](MeshWorld& world, MeshMember& host, MeshMember& device) -> rt::Task<void> {
    // Maintenance plans circuits and verifies them; each identity becomes ready once.
    CO_ASSERT_TRUE(co_await eventually([&] {
      return host.events->ready_count() == 1 && device.events->ready_count() == 1;
    }));

    for (int i = 0; i < 3; ++i) {
      // Arguments are named locals: no temporary with a destructor inside the co_await.
      auto device_payload = live_payload("to device " + std::to_string(i));
      auto sending_to_device = send_live(host, device, std::move(device_payload));
      auto to_device = co_await std::move(sending_to_device);
      CO_ASSERT_TRUE(to_device.has_value(), to_device.error().message());
      auto host_payload = live_payload("to host " + std::to_string(i));
      auto sending_to_host = send_live(device, host, std::move(host_payload));
      auto to_host = co_await std::move(sending_to_host);
      CO_ASSERT_TRUE(to_host.has_value(), to_host.error().message());
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return host.sink->size() == 3 && device.sink->size() == 3; }));
    // Each packet travels on a stream of its own, so they may arrive in any order.
    const auto received = [](RecordingSink& sink, const std::string& sender, const std::string& identity) {
      std::lock_guard guard(sink.lock);
      std::vector<std::vector<std::uint8_t>> payloads;
      for (const auto& delivered : sink.delivered) {
        EXPECT_EQ(delivered.sender, sender);
        EXPECT_EQ(delivered.identity, identity);
        payloads.push_back(delivered.payload);
      }
      std::sort(payloads.begin(), payloads.end());
      return payloads;
    };
    const auto sent = [](std::string_view prefix) {
      std::vector<std::vector<std::uint8_t>> payloads;
      for (int i = 0; i < 3; ++i) payloads.push_back(live_payload(std::string(prefix) + std::to_string(i)));
      return payloads;
    };
    EXPECT_EQ(received(*device.sink, host.identity, device.identity), sent("to device "));
    EXPECT_EQ(received(*host.sink, device.identity, host.identity), sent("to host "));

    // The relay cannot reach the device any more: the host's circuits towards it are
    // quarantined until they verify again.
    // A relay error naming the device: with one-relay circuits none runs through the relay
    // towards the device, so nothing is quarantined and no line is logged, but the host's
    // send session with the device is dropped; the next packet opens a new one.
    CO_ASSERT_TRUE(has_verified_target(*host.engine, host.identity));
    {
      auto expires = peer_sessions::peer_session_expires_at(*host.engine, host.identity, device.identity);
      CO_ASSERT_TRUE(expires.has_value() && expires->has_value());
    }
    world.relay().perform([&](test_relay::RelayCore& core) {
      auto sent = core.send_relay_error(host.identity, device.identity);
      EXPECT_TRUE(sent.has_value());
      return sent ? std::move(*sent) : test_relay::Actions{};
    });
    CO_ASSERT_TRUE(co_await eventually([&] {
      auto expires = peer_sessions::peer_session_expires_at(*host.engine, host.identity, device.identity);
      return expires.has_value() && !expires->has_value();
    }));
    EXPECT_FALSE(host.events->logged("RELAY_ERROR: "));
    auto again_payload = live_payload("after the error");
    auto sending_again = send_live(host, device, std::move(again_payload));
    auto again = co_await std::move(sending_again);
    CO_ASSERT_TRUE(again.has_value(), again.error().message());
    CO_ASSERT_TRUE(co_await eventually([&] { return device.sink->size() == 4; }));
  });
}

// A relay that prices its traffic in normal mode: the engines adopt its price, and
// peer-session control (command 37) keeps the mode the command policy requires for it, so
// the host accepts the device's session and live packets go both ways.
TEST(EngineMeshTest, APeerSessionIsSetUpUnderANormalModeAssignment) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  TwoMemberOptions options;
  options.relay_config = test_relay::random_relay_config();
  relay_lib::bandwidth::BandwidthAssignment assignment;
  assignment.difficulty = relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY;
  assignment.assigned_total_bytes_per_second = 100'000'000;
  assignment.generation = 1;
  assignment.valid_for_milliseconds = 600'000;
  assignment.work_quantum_bytes = 16'384;
  options.relay_config->initial_bandwidth_assignment = assignment;
  with_two_members(std::move(options), [](MeshWorld& world, MeshMember& host, MeshMember& device) -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await eventually([&] {
      return host.events->ready_count() == 1 && device.events->ready_count() == 1;
    }));
    for (const MeshMember* member : {&host, &device}) {
      const auto price = member->engine->circuit_manager()->first_hop_policy(world.relay().identity(), member->identity);
      CO_ASSERT_TRUE(price.has_value());
      EXPECT_FALSE(price->difficulty.is_express());
    }
    auto device_payload = live_payload("to device");
    auto sending_to_device = send_live(host, device, std::move(device_payload));
    auto to_device = co_await std::move(sending_to_device);
    CO_ASSERT_TRUE(to_device.has_value(), to_device.error().message());
    auto host_payload = live_payload("to host");
    auto sending_to_host = send_live(device, host, std::move(host_payload));
    auto to_host = co_await std::move(sending_to_host);
    CO_ASSERT_TRUE(to_host.has_value(), to_host.error().message());
    CO_ASSERT_TRUE(co_await eventually([&] { return host.sink->size() == 1 && device.sink->size() == 1; }));
    EXPECT_FALSE(host.events->logged("SESSION DROP: "));
    EXPECT_FALSE(device.events->logged("SESSION DROP: "));
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::mesh_testing
