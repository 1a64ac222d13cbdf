// Two engines on two linked test relays, the host on one and the device on the other:
// circuits of two relays are planned from the relays' notices and verified through both,
// live packets cross both relays to the sinks, and a relay error from the host's relay
// that it cannot reach the other quarantines the host's circuit through the two until it
// verifies again. A folder of its own, so that it runs beside the other engine tests: a
// circuit that carried live packets in the last half minute is not pinged, so the quarantine
// lasts that long.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "korvane_client_lib/identity_preview.hpp"
#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "../engine_mesh/mesh.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::network::mesh_testing {
namespace {

using relay_lib::circuit::Circuit;

// The engine's pooled circuit along exactly this path (owner first), if any.
std::optional<Circuit> pooled_circuit_along(const NetworkEngine& engine, const std::vector<std::string>& path) {
  for (auto& circuit : engine.circuit_manager()->get_active_circuits()) {
    std::vector<std::string> ids;
    for (const auto& node : circuit.path) ids.push_back(node.id);
    if (ids == path) return std::move(circuit);
  }
  return std::nullopt;
}

bool verified_for_owner_along(const NetworkEngine& engine, const std::vector<std::string>& path) {
  auto circuit = pooled_circuit_along(engine, path);
  return circuit && circuit->verified_targets->contains(path.front());
}

struct QuarantineState {
  std::uint32_t count = 0;
  bool in_force = false;
};
QuarantineState quarantine_on(const NetworkEngine& engine, const relay_lib::circuit::CircuitId& id) {
  QuarantineState quarantine;
  engine.circuit_manager()->inspect_health(id, [&](const relay_lib::circuit::health::CircuitHealth& health) {
    quarantine = {health.quarantine_count, health.quarantined()};
  });
  return quarantine;
}

std::vector<std::uint8_t> text_payload(std::string_view text) { return {text.begin(), text.end()}; }

rt::Task<bool> send_text(MeshMember& from, const MeshMember& to, std::string_view text) {
  auto payload = text_payload(text);
  auto sending = send_live(from, to, std::move(payload));
  auto sent = co_await std::move(sending);
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
  co_return sent.has_value();
}

bool received_text(const RecordingSink& sink, std::string_view text) {
  std::lock_guard guard(sink.lock);
  return std::any_of(sink.delivered.begin(), sink.delivered.end(),
                     [&](const auto& delivered) { return delivered.payload == text_payload(text); });
}

TEST(EngineLinkedRelaysTest, CircuitsThroughTwoRelaysCarryLivePacketsAndARelayErrorQuarantinesThem) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  // Circuits of up to two relays; pings every 2 s verify a quarantined circuit again.
  MemberOptions member;
  member.max_hops = 2;
  member.ping_interval_seconds = 2;
  TwoMemberOptions options{member, member, true, std::nullopt};
  with_two_members(options, [](MeshWorld& world, MeshMember& host, MeshMember& device) -> rt::Task<void> {
    test_relay::TestRelay& near = world.relay(0);  // the host's relay
    const std::string near_identity = near.identity();
    const std::string far_identity = world.relay(1).identity();  // the device's relay

    // Each relay's notices name the other relay and the identity attached there; each
    // engine plans a circuit to its own relay and one through both, and verifies them
    // through the relays.
    const std::vector<std::string> host_short = {host.identity, near_identity};
    const std::vector<std::string> host_long = {host.identity, near_identity, far_identity};
    const std::vector<std::string> device_long = {device.identity, far_identity, near_identity};
    CO_ASSERT_TRUE(co_await eventually([&] {
      return verified_for_owner_along(*host.engine, host_short) && verified_for_owner_along(*host.engine, host_long) &&
             verified_for_owner_along(*device.engine, device_long);
    }));

    // Live packets cross both relays, each way.
    CO_ASSERT_TRUE(co_await send_text(host, device, "across to the device"));
    CO_ASSERT_TRUE(co_await send_text(device, host, "across to the host"));
    CO_ASSERT_TRUE(co_await eventually([&] {
      return received_text(*device.sink, "across to the device") && received_text(*host.sink, "across to the host");
    }));
    // The host's packet went from its relay on to the other one.
    std::function<bool(const test_relay::RelayCore&)> passed_on = [&](const test_relay::RelayCore& core) {
      return std::any_of(core.messages().begin(), core.messages().end(), [&](const test_relay::MessageRecord& m) {
        return m.kind == test_relay::MessageKind::Session && m.sender == host.identity && m.to_relay == far_identity;
      });
    };
    auto passing = near.wait_for(std::move(passed_on), EVENT_LIMIT);
    CO_ASSERT_TRUE(co_await std::move(passing));

    // The host's relay cannot reach the other one: the host's circuit through both is
    // quarantined, since its circuit to its own relay is still verified.
    auto long_circuit = pooled_circuit_along(*host.engine, host_long);
    CO_ASSERT_TRUE(long_circuit.has_value());
    EXPECT_EQ(quarantine_on(*host.engine, long_circuit->id).count, 0u);
    near.perform([&](test_relay::RelayCore& core) {
      auto sent = core.send_relay_error(host.identity, far_identity);
      EXPECT_TRUE(sent.has_value());
      return sent ? std::move(*sent) : test_relay::Actions{};
    });
    const std::string line = "RELAY_ERROR: relay " + std::string(identity_preview(near_identity)) + " cannot reach " +
                             std::string(identity_preview(far_identity)) +
                             "; quarantined 1 adjacent circuit(s) pending re-verification";
    CO_ASSERT_TRUE(co_await eventually([&] { return host.events->logged(line); }));
    EXPECT_GE(quarantine_on(*host.engine, long_circuit->id).count, 1u);
    // Nothing through the other relay's side of the host was touched.
    auto short_circuit = pooled_circuit_along(*host.engine, host_short);
    CO_ASSERT_TRUE(short_circuit.has_value());
    EXPECT_EQ(quarantine_on(*host.engine, short_circuit->id).count, 0u);

    // The next ping verifies the quarantined circuit again, which lifts the quarantine, and
    // packets cross both relays once more.
    EXPECT_TRUE(quarantine_on(*host.engine, long_circuit->id).in_force);
    CO_ASSERT_TRUE(co_await eventually([&] {
      return !quarantine_on(*host.engine, long_circuit->id).in_force && verified_for_owner_along(*host.engine, host_long);
    }));
    CO_ASSERT_TRUE(co_await send_text(host, device, "after the quarantine"));
    CO_ASSERT_TRUE(co_await eventually([&] { return received_text(*device.sink, "after the quarantine"); }));
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::mesh_testing
