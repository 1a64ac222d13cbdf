// The batch sender on a real mesh: two mesh pools on one test relay over loopback QUIC. The
// host's sender takes a batch from its outbound queue and the device receives it as one
// packet batch from the host; a batch for an identity with no live session fails closed
// once, is logged and its packets dropped.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../outbound_queue/queue_fixtures.hpp"
#include "../service_adapters/live_mesh.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/protocol.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/sender/batch_sender.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::service::sender {
namespace {

namespace rt = platform::runtime;
namespace live = adapters::testing;

TEST(MeshSenderLive, ABatchCrossesTheMeshOnceAndABatchWithoutASessionFailsClosed) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The filter turns everything off except warnings of the sender, so the line count at the end of
  // the test counts that module's warnings alone.
  test_support::CapturedLog log("off,mesh_vpn::service::sender=warn");
  std::string unreachable;
  auto runtime = rt::Runtime::multi_thread({});
  // The closure is a temporary that lives until block_on returns, so the coroutine can use its
  // captures through every suspension.
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto starting = live::start_live_pools(service);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host, host_payloads] = pools->host;
    auto& [device, device_payloads] = pools->client;
    auto routing = live::until_routed(*host, device->identity());
    CO_ASSERT_TRUE(co_await std::move(routing));

    const platform::Clock& clock = platform::system_clock();
    relay_lib::metrics::RelayMetrics metrics{clock};
    auto telemetry = telemetry::Telemetry::create(clock);
    auto queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    unreachable = device->identity();
    // Changing the last character gives an identity of the same length that surely differs from
    // the device's: a final 'a' becomes 'b', and any other character, say '7', becomes 'a'.
    unreachable.back() = unreachable.back() == 'a' ? 'b' : 'a';
    std::vector<std::vector<std::uint8_t>> offered;
    // The three packets share one target and one flow, and their different sizes make a lost,
    // merged or reordered packet show up in the comparison. The copies in offered are what the
    // device must receive.
    for (std::size_t size : {100u, 200u, 300u}) {
      offered.push_back(testing::ipv4_bytes(size, size));
      queue->enqueue(OutboundPacket{.data = offered.back(),
                                    .enqueued_at = clock.now(),
                                    .target = testing::target(device->identity()),
                                    .flow = testing::flow(7)});
    }
    // The fourth packet has its own target and flow, so its failure must not touch the three
    // packets for the device.
    queue->enqueue(OutboundPacket{.data = testing::ipv4_bytes(120, 1),
                                  .enqueued_at = clock.now(),
                                  .target = testing::target(unreachable),
                                  .flow = testing::flow(8)});
    rt::CancellationToken cancel;
    // The sender starts only after all four packets are queued. The first three are then waiting
    // together and can leave as one batch, which the loop below needs, as it stops after the first
    // payload that is not a probe.
    auto sending = rt::spawn(mesh_sender(routed_send(host), queue, cancel, telemetry, 0));

    // The device sees the batch (after any probes that until_routed left in flight).
    std::vector<std::vector<std::uint8_t>> received;
    for (;;) {
      // The limit applies to each receive and not to the loop as a whole. The result has two
      // layers, the timeout outside and the received payload inside, and both are checked before
      // use.
      auto receiving = rt::timeout(live::LIVE_LIMIT, device_payloads.recv_control_first(true));
      auto payload = co_await std::move(receiving);
      CO_ASSERT_TRUE(payload.has_value() && payload->has_value());
      if ((*payload)->payload == live::live_packet_data()) continue;
      EXPECT_EQ((*payload)->sender, host->identity());
      const auto views = protocol::decode((*payload)->payload);
      CO_ASSERT_TRUE(views.has_value());
      // The bytes are copied out because the payload is local to this pass of the loop.
      for (const auto& view : *views) received.emplace_back(view.begin(), view.end());
      break;
    }
    EXPECT_EQ(received, offered);

    // Arrival at the device says nothing about the sender's counters or about the failing batch,
    // so the test polls every 20 ms until three packets are sent and one is dropped. On timeout
    // the message shows both counts.
    const platform::Instant end = rt::now() + live::LIVE_LIMIT;
    for (;;) {
      const auto counters = telemetry->snapshot();
      if (counters.packets_sent == 3 && counters.dropped == 1) break;
      CO_ASSERT_TRUE(rt::now() < end, "sent " + std::to_string(counters.packets_sent) + ", dropped " +
                                          std::to_string(counters.dropped));
      co_await rt::sleep(std::chrono::milliseconds(20));
    }
    // Cancellation is a normal end for the sender: the outer value says that the task was joined,
    // the inner one that it returned success. The pools stop only afterwards, since the sender
    // delivers through host.
    cancel.cancel();
    auto ended = co_await std::move(sending);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
    auto host_stopping = host->shutdown();
    co_await std::move(host_stopping);
    auto device_stopping = device->shutdown();
    co_await std::move(device_stopping);
  }());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Calling rfind with position 0 can match only at the start of the line, so this is a prefix
  // test.
  EXPECT_EQ(lines[0].rfind("WARN mesh_vpn::service::sender VPN batch send failed error=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("circuit-only delivery failed closed: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace mesh_vpn::service::sender
