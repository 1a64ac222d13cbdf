// The batch senders against a fake of the mesh pool's circuit-only send, on the virtual
// clock: what one batch send counts and logs whether or not it is delivered, that a failed
// send is tried once and never elsewhere, the bound of 16 sends in flight, and how the
// sender stops on cancellation and on a closed queue.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../outbound_queue/queue_fixtures.hpp"
#include "mesh_vpn/protocol.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/telemetry/packet_path.hpp"
#include "service/sender/batch_sender.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::sender {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

// Records every send; each takes `delay` and fails for the targets in `unreachable` with the
// pool's fixed prefix.
class FakeRoutedSend final : public RoutedSend {
 public:
  // One recorded call. The payload is kept whole so that a test can compare it byte for byte with
  // its own encoding.
  struct Attempt {
    std::string target;
    std::vector<std::uint8_t> payload;
  };
  std::vector<std::string> unreachable;
  // Measured on the runtime's clock. At zero the send does not suspend at all and finishes in the
  // turn in which it started.
  platform::Duration delay{0};
  std::vector<Attempt> attempts;
  // Counts sends between their start and the end of their delay. A send destroyed while it sleeps
  // does not reach the decrement, so the value says nothing useful after a sender has been
  // cancelled.
  std::size_t running = 0;
  std::size_t peak_running = 0;
  // Run when a send starts (after it is recorded).
  std::function<void()> on_start;

  rt::Task<VpnResult<void>> send_routed(std::string target, std::vector<std::uint8_t> payload) const override {
    // The interface method is const while the fake has to record. The harness creates the object
    // as non-const, which is what makes writing through this cast defined.
    auto* self = const_cast<FakeRoutedSend*>(this);
    self->attempts.push_back({target, std::move(payload)});
    // The increment happens before the comparison so that the peak includes this send: with 15
    // running it compares against 16.
    self->peak_running = std::max(self->peak_running, ++self->running);
    if (on_start) on_start();
    if (delay > platform::Duration{0}) co_await rt::sleep(delay);
    --self->running;
    // Refusal is decided after the delay, so a send that fails occupies its place in flight just
    // as long as one that succeeds.
    for (const auto& refused : unreachable) {
      if (refused == target) co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: no live session"));
    }
    co_return VpnResult<void>();
  }
};

// Member order matters: the metrics object is built before the queue that receives it and
// destroyed after it. The tests create the harness inside the virtual-clock coroutine, so
// rt::clock() and the packet times belong to the same clock.
struct SenderHarness {
  relay_lib::metrics::RelayMetrics metrics{rt::clock()};
  std::shared_ptr<telemetry::Telemetry> telemetry = telemetry::Telemetry::create(rt::clock());
  std::shared_ptr<OutboundQueue> queue = OutboundQueue::create(testing::TEST_MTU, rt::clock(), metrics).value();
  std::shared_ptr<FakeRoutedSend> fake = std::make_shared<FakeRoutedSend>();
  // Passed to the packet builder and advanced for each offer, so packets of equal size still
  // differ in content.
  std::uint64_t next_id = 1;

  // A result other than 0 from enqueue fails the test during setup instead of disturbing later
  // counts. Packets share flow port 1 unless the caller gives another, and the authorization is
  // moved into the packet, so a caller that wants to cancel it keeps its own handle.
  void offer(const std::string& to, std::size_t size, bool dns = false,
             std::optional<HomeAuthorizationHandle> authorization = std::nullopt, std::uint16_t port = 1) {
    EXPECT_EQ(queue->enqueue(OutboundPacket{.data = testing::ipv4_bytes(size, next_id++),
                                            .enqueued_at = rt::now(),
                                            .target = testing::target(to),
                                            .authorization = std::move(authorization),
                                            .flow = testing::flow(port),
                                            .dns = dns}),
              0u);
  }
  // Class 0 is general traffic and class 1 is DNS. An empty result means that nothing can be
  // selected at this moment.
  std::optional<SelectedBatch> take(unsigned cls = 0) { return queue->select(cls, telemetry); }
};

// The sender's own lines (not the queue's), without the error texts.
std::vector<std::string> sender_lines(test_support::CapturedLog& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    // The spaces around the name match the log target as a whole word, so text that merely
    // contains the name is not picked up.
    if (line.find(" mesh_vpn::service::sender ") == std::string::npos) continue;
    // A line without " error=" is kept whole, because find then gives npos and substr runs to the
    // end.
    lines.push_back(line.substr(0, line.find(" error=")));
  }
  return lines;
}

TEST(BatchSender, ABatchCountsWhatItEncodedWhetherDeliveredOrNotAndAFailedSendIsTriedOnce) {
  struct Case {
    const char* name;
    bool reachable;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"delivered", true, {}},
      {"refused", false, {"WARN mesh_vpn::service::sender VPN batch send failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("mesh_vpn::service::sender=debug");
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      SenderHarness h;
      if (!c.reachable) h.fake->unreachable = {"device-a"};
      // Three flows to one target must share one batch: 100 + 200 + 300 gives the 600 bytes
      // expected in the statistics and, on delivery, in the telemetry.
      h.offer("device-a", 100, false, std::nullopt, 1);
      h.offer("device-a", 200, false, std::nullopt, 2);
      h.offer("device-a", 300, false, std::nullopt, 3);
      auto batch = h.take();
      CO_ASSERT_TRUE(batch.has_value());
      // The packets are copied before the batch is moved into send_batch. They are taken in the
      // order the queue selected them, since the encoding is compared exactly.
      const std::vector<std::vector<std::uint8_t>> packets(batch->packets().begin(), batch->packets().end());
      CO_ASSERT_EQ(packets.size(), 3u);
      const auto expected_payload = protocol::encode(packets).value();

      auto sending = send_batch(h.fake, h.telemetry, std::move(*batch));
      auto statistics = co_await std::move(sending);
      CO_ASSERT_TRUE(statistics.has_value());
      // The expected statistics do not depend on the case: a refused batch still reports 3 packets
      // and 600 bytes. The outcome shows in the telemetry and queue counters below.
      EXPECT_EQ(*statistics, (BatchStatistics{.batches = 1, .packets = 3, .ip_bytes = 600,
                                              .encoded_bytes = expected_payload.size()}));
      // One attempt over the target's own circuit, whatever its outcome.
      CO_ASSERT_EQ(h.fake->attempts.size(), 1u);
      EXPECT_EQ(h.fake->attempts[0].target, "device-a");
      EXPECT_EQ(h.fake->attempts[0].payload, expected_payload);

      const auto counters = h.telemetry->snapshot();
      const auto queued = h.queue->snapshot();
      // The three packets are counted either as sent or as dropped, never as both, so the two
      // counters add up to 3 in each case.
      EXPECT_EQ(counters.packets_sent, c.reachable ? 3u : 0u);
      EXPECT_EQ(counters.bytes_sent, c.reachable ? 600u : 0u);
      EXPECT_EQ(counters.dropped, c.reachable ? 0u : 3u);
      EXPECT_EQ(queued.selected_drops, c.reachable ? 0u : 3u);
      EXPECT_EQ(queued.selected_packets, 0u);  // retired either way
      // The target takes a new batch once this one retired.
      h.offer("device-a", 80);
      EXPECT_TRUE(h.take().has_value());
    });
    EXPECT_EQ(sender_lines(log), c.lines);
  }
}

TEST(BatchSender, AHomeBatchWhoseSessionIsRetiredDuringTheSendIsDroppedQuietly) {
  test_support::CapturedLog log("mesh_vpn::service::sender=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    SenderHarness h;
    // offer receives a copy of this handle while the test cancels the original. The case therefore
    // depends on copies sharing their cancelled state.
    const auto authorization = testing::authorization(rt::clock(), 7);
    // The send lasts from 0 to 5 seconds and the cancellation comes at 1 second, so the session
    // ends after the payload has been handed over but before a result exists.
    h.fake->delay = 5s;
    h.offer("device-h", 120, false, authorization);
    auto batch = h.take();
    CO_ASSERT_TRUE(batch.has_value());
    // The send is spawned rather than awaited directly, so that this coroutine can go on and
    // cancel while it is in progress. The sleep that follows gives it the chance to start.
    auto sending = rt::spawn(send_batch(h.fake, h.telemetry, std::move(*batch)));
    co_await rt::sleep(1s);
    authorization.cancel();
    auto statistics = co_await std::move(sending);
    // The outer check covers the spawned task ending normally, the inner one covers send_batch
    // returning statistics.
    CO_ASSERT_TRUE(statistics.has_value() && statistics->has_value());
    // The fake would have let this send succeed, yet the packet counts as encoded and dropped, not
    // as sent. Retirement of the session decides the outcome here.
    EXPECT_EQ((*statistics)->packets, 1u);
    EXPECT_EQ(h.fake->attempts.size(), 1u);
    EXPECT_EQ(h.telemetry->snapshot().packets_sent, 0u);
    EXPECT_EQ(h.queue->snapshot().selected_drops, 1u);
  });
  // The single line is at debug level. A warning here would mean that an expected session end was
  // treated like a failed send.
  EXPECT_EQ(sender_lines(log),
            (std::vector<std::string>{"DEBUG mesh_vpn::service::sender VPN batch dropped with its retired Home session"}));
}

TEST(BatchSender, SampledMembersAreTracedWithTheBatchDigest) {
  namespace packet_path = relay_lib::telemetry::packet_path;
  test_support::CapturedLog log("korvanemesh::packet_path=trace");
  std::vector<std::string> expected;
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    SenderHarness h;
    // The sizes run from 60 to 91 bytes and the ids differ, so the packets have different contents
    // for the sampler to choose from.
    for (int i = 0; i < 32; ++i) h.offer("device-t", 60 + i);
    auto batch = h.take();
    CO_ASSERT_TRUE(batch.has_value());
    // Exactly 32 are required because the member indexes below are positions within a single
    // batch.
    CO_ASSERT_EQ(batch->packet_count(), 32u);
    const std::vector<std::vector<std::uint8_t>> packets(batch->packets().begin(), batch->packets().end());
    const auto encoded = protocol::encode(packets).value();
    // The digest is taken over the encoded batch, not over a member, so each traced member of this
    // batch must carry the same value.
    const std::string digest = packet_path::to_string(packet_path::Record::fingerprint(encoded));
    for (std::size_t index = 0; index < packets.size(); ++index) {
      const auto sampled = packet_path::sampled_packet(packets[index]);
      if (!sampled) continue;
      // The index counts unsampled packets too: if the packets at positions 5 and 20 were sampled,
      // the lines would say 5 and 20, not 0 and 1.
      expected.push_back("batch_digest=" + digest + " packet_fingerprint=" + packet_path::to_string(*sampled) +
                         " member_index=" + std::to_string(index) +
                         " packet_bytes=" + std::to_string(packets[index].size()));
    }
    auto sending = send_batch(h.fake, h.telemetry, std::move(*batch));
    co_await std::move(sending);
  });
  std::vector<std::string> traced;
  for (const auto& line : log.lines()) {
    if (line.find("stage=vpn_batch_member") == std::string::npos) continue;
    EXPECT_NE(line.find(" fingerprint_stage=after_queue_codel"), std::string::npos) << line;
    // Cuts out the four fields from the digest up to the packet count, so the comparison ignores
    // the timestamp and other text around them.
    const auto from = line.find("batch_digest=");
    const auto to = line.find(" packet_count=");
    traced.push_back(line.substr(from, to - from));
  }
  // Without this check, two empty lists would compare equal and the test would pass with nothing
  // traced.
  EXPECT_FALSE(expected.empty()) << "one packet in sixteen is sampled: 32 distinct packets should give one";
  EXPECT_EQ(traced, expected);
}

TEST(BatchSender, TotalsSaturate) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  BatchStatistics totals{.batches = top - 1, .packets = top, .ip_bytes = 5, .encoded_bytes = top - 3};
  // The fields cover the edges: top - 1 plus 1 reaches the maximum exactly, top plus 1 would wrap
  // to 0, and top - 3 plus 9 would wrap to 5. The byte field adds normally, 5 + 7 = 12.
  totals.add({.batches = 1, .packets = 1, .ip_bytes = 7, .encoded_bytes = 9});
  EXPECT_EQ(totals, (BatchStatistics{.batches = top, .packets = top, .ip_bytes = 12, .encoded_bytes = top}));
}

TEST(MeshSender, SixteenSendsInFlightHoldTheSeventeenthBatchButNotCancellation) {
  test_support::CapturedLog log("mesh_vpn::service::sender=info");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    SenderHarness h;
    // With 10 seconds per send, the first sixteen run from 0 to 10 and the last four from 10 to
    // 20. The checks at 1 and 11 seconds fall clearly inside those periods.
    h.fake->delay = 10s;
    // One batch per target: twenty targets give twenty batches of class 0, and two DNS
    // packets wait for the other sender.
    for (int t = 0; t < 20; ++t) h.offer("device-" + std::to_string(t), 100);
    h.offer("device-0", 90, true);
    h.offer("device-1", 90, true);
    rt::CancellationToken cancel;
    // This sender serves class 0 alone, so the two DNS packets stay queued until the cancellation.
    auto sender = rt::spawn(mesh_sender(h.fake, h.queue, cancel, h.telemetry, 0));

    co_await rt::sleep(1s);
    // Sixteen attempts with sixteen still running means that no send has finished and the
    // seventeenth batch is waiting for a free place.
    EXPECT_EQ(h.fake->attempts.size(), 16u);
    EXPECT_EQ(h.fake->running, 16u);
    co_await rt::sleep(10s);  // the first sixteen finished, the last four went out
    EXPECT_EQ(h.fake->attempts.size(), 20u);
    // The peak also covers the handover at 10 seconds, where a waiting batch may start only after
    // a finished send has given up its place.
    EXPECT_EQ(h.fake->peak_running, 16u);

    // Refill to sixteen in flight, then cancel: the sender stops at once, the queued DNS
    // packets and the abandoned batches are dropped once each.
    co_await rt::sleep(10s);
    // At 21 seconds the first twenty sends are over, so all sixteen new ones can start. They would
    // last until 31 seconds.
    for (int t = 0; t < 16; ++t) h.offer("device-" + std::to_string(t), 100);
    co_await rt::sleep(1s);
    EXPECT_EQ(h.fake->running, 16u);
    const platform::Instant cancelled_at = rt::now();
    cancel.cancel();
    auto ended = co_await std::move(sender);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
    // The virtual time has not moved since the cancellation, which shows that the sender did not
    // wait out the sends in flight.
    EXPECT_EQ(rt::now(), cancelled_at);
    EXPECT_TRUE(h.queue->is_closed());
    const auto counters = h.telemetry->snapshot();
    EXPECT_EQ(counters.packets_sent, 20u);
    // The two DNS packets were still queued and the sixteen batches held one packet each, which
    // makes 18. A packet dropped both by the sender and by the closing queue would raise this.
    EXPECT_EQ(counters.dropped, 2u + 16u);
  });
  // The totals cover the twenty finished batches, 20 x 100 bytes, and leave out the sixteen
  // abandoned ones. The encoded size comes from one freshly built packet of 100 bytes, so the test
  // relies on that size depending on packet length and not on content.
  EXPECT_EQ(sender_lines(log), (std::vector<std::string>{"INFO mesh_vpn::service::sender VPN packet batching stopped "
                                                   "batches=20 packets=20 ip_bytes=2000 encoded_bytes=" +
                                                   std::to_string(20 * protocol::encode(std::vector<std::vector<std::uint8_t>>{
                                                                                            testing::ipv4_bytes(100)})
                                                                           .value()
                                                                           .size())}));
}

TEST(MeshSender, BothSendersStopOnCancellationAndASenderThatFindsTheQueueClosedWritesNoTotals) {
  test_support::CapturedLog log("mesh_vpn::service::sender=info");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    SenderHarness h;
    // The refused target gets a general packet and the reachable one a DNS packet, so one sender
    // sees a failure and the other a delivery.
    h.fake->unreachable = {"device-x"};
    h.offer("device-x", 100);
    h.offer("device-y", 100, true);
    rt::CancellationToken cancel;
    // Each class has its own sender, but both share the queue and the token, so both take part in
    // the same shutdown.
    auto dns = rt::spawn(mesh_sender(h.fake, h.queue, cancel, h.telemetry, 1));
    auto general = rt::spawn(mesh_sender(h.fake, h.queue, cancel, h.telemetry, 0));
    co_await rt::sleep(1s);
    // Each went over its own target's circuit once; the refused one was not tried again.
    EXPECT_EQ(h.fake->attempts.size(), 2u);
    EXPECT_EQ(h.telemetry->snapshot().packets_sent, 1u);
    EXPECT_EQ(h.telemetry->snapshot().dropped, 1u);
    // The test does not suspend between these offers and the cancellation, so the packets are
    // still queued when the senders learn of it.
    h.offer("device-z", 100);
    h.offer("device-z", 100, false, std::nullopt, 9);
    cancel.cancel();
    auto first = co_await std::move(dns);
    auto second = co_await std::move(general);
    CO_ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(first->has_value());
    EXPECT_TRUE(second->has_value());
    EXPECT_EQ(h.fake->attempts.size(), 2u);
    // One refused packet plus two queued ones gives 3. Both senders stop on the same queue, and
    // the queued packets must not be counted by each of them.
    EXPECT_EQ(h.telemetry->snapshot().dropped, 3u);  // the two queued packets, once

    // A sender started on a closed queue ends without totals.
    auto late = rt::spawn(mesh_sender(h.fake, h.queue, rt::CancellationToken{}, h.telemetry, 0));
    auto late_end = co_await std::move(late);
    CO_ASSERT_TRUE(late_end.has_value());
    EXPECT_TRUE(late_end->has_value());
  });
  // Both senders report one batch of 100 bytes although one batch was refused, because totals
  // count what was encoded. The two lines are equal, so the order in which the senders stop does
  // not matter. The late sender adds no third line.
  EXPECT_EQ(sender_lines(log),
            (std::vector<std::string>{"WARN mesh_vpn::service::sender VPN batch send failed",
                                      "INFO mesh_vpn::service::sender VPN packet batching stopped batches=1 packets=1 "
                                      "ip_bytes=100 encoded_bytes=" +
                                          std::to_string(protocol::encode(std::vector<std::vector<std::uint8_t>>{
                                                                              testing::ipv4_bytes(100)})
                                                             .value()
                                                             .size()),
                                      "INFO mesh_vpn::service::sender VPN packet batching stopped batches=1 packets=1 "
                                      "ip_bytes=100 encoded_bytes=" +
                                          std::to_string(protocol::encode(std::vector<std::vector<std::uint8_t>>{
                                                                              testing::ipv4_bytes(100)})
                                                             .value()
                                                             .size())}));
}

}  // namespace
}  // namespace mesh_vpn::service::sender
