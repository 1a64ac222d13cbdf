// Seeded random sequences of enqueues, selections, retirements and clock steps against a
// reference model of what the queue promises: every invariant of its state after every
// operation; every packet offered is queued, in a batch, delivered or counted as dropped
// exactly once; a flow's packets leave in their order; a batch keeps to one target, class and
// authorization, 32 packets, 49,152 bytes and the in-flight rule; a target has at most one
// unretired batch per class.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "queue_fixtures.hpp"

namespace mesh_vpn::service::sender {
namespace {

using namespace std::chrono_literals;
using testing::QueueHarness;

struct ModelFlow {
  int target = 0;
  std::uint16_t port = 0;
  bool dns = false;
  int authorization = 0;  // 0 none, else which handle
  auto operator<=>(const ModelFlow&) const = default;
};

struct QueueModel : QueueHarness {
  std::mt19937_64 random;
  std::vector<Target> targets;
  std::vector<HomeAuthorizationHandle> handles;
  std::map<std::uint64_t, ModelFlow> flow_of;           // packet id -> its flow
  std::map<ModelFlow, std::uint64_t> last_id_out;       // the last id of the flow that left
  std::vector<std::pair<SelectedBatch, bool>> in_flight;  // with the send outcome to report
  std::set<std::pair<int, unsigned>> busy;              // (target, class) with a batch out
  std::uint64_t offered = 0;
  std::uint64_t refused = 0;
  std::uint64_t delivered = 0;
  std::uint64_t unsent = 0;
  std::uint64_t batches = 0;

  void start(std::uint64_t seed) {
    random.seed(seed);
    for (int t = 0; t < 4; ++t) targets.push_back(testing::target("device-" + std::to_string(t)));
    handles.push_back(testing::authorization(clock, 0x31));
    handles.push_back(testing::authorization(clock, 0x32));
  }

  int pick(int bound) { return static_cast<int>(random() % static_cast<std::uint64_t>(bound)); }

  void enqueue_one() {
    const ModelFlow flow{.target = pick(4),
                         .port = static_cast<std::uint16_t>(pick(6)),
                         .dns = pick(8) == 0,
                         .authorization = pick(3)};
    const std::size_t size = pick(4) == 0 ? static_cast<std::size_t>(20 + pick(1481)) : 40 + pick(200);
    std::optional<HomeAuthorizationHandle> auth;
    if (flow.authorization > 0) auth = handles[flow.authorization - 1];
    flow_of[next_id] = flow;
    auto packet = make(targets[flow.target], flow.port, size, flow.dns, std::move(auth),
                       static_cast<std::uint8_t>(pick(3)));
    refused += queue->enqueue(std::move(packet));
    ++offered;
  }

  void select_one() {
    const unsigned cls = pick(4) == 0 ? 1 : 0;
    std::uint64_t busy_in_class = 0;
    std::uint64_t packets_in_class = 0;
    for (const auto& [batch, sent] : in_flight) {
      if (batch.traffic_class() != cls) continue;
      ++busy_in_class;
      packets_in_class += batch.packet_count();
    }
    auto batch = queue->select(cls, telemetry);
    if (!batch) return;
    ++batches;
    const std::uint64_t beyond_first = packets_in_class - busy_in_class;
    ASSERT_LT(busy_in_class, 16u);
    ASSERT_LE(beyond_first, 32u);
    EXPECT_LE(batch->packet_count(), std::min<std::uint64_t>(32, 33 - beyond_first));
    EXPECT_LE(batch->bytes(), BATCH_BYTE_LIMIT);
    EXPECT_EQ(batch->traffic_class(), cls);
    std::uint64_t bytes = 0;
    int batch_target = -1;
    for (const auto& packet : batch->packets()) {
      bytes += packet.size();
      const std::uint64_t id = testing::packet_id(packet);
      const ModelFlow flow = flow_of.at(id);
      EXPECT_EQ(flow.dns, cls == 1);
      if (batch_target < 0) batch_target = flow.target;
      EXPECT_EQ(flow.target, batch_target);
      EXPECT_EQ(flow.authorization == 0, !batch->authorization().has_value());
      if (flow.authorization > 0) {
        EXPECT_TRUE(batch->authorization()->same_authorization(handles[flow.authorization - 1]));
      }
      EXPECT_GT(id, last_id_out[flow]) << "a flow's packets left out of order";
      last_id_out[flow] = id;
      flow_of.erase(id);
    }
    EXPECT_EQ(bytes, batch->bytes());
    EXPECT_TRUE(busy.insert({batch_target, cls}).second) << "two batches of one target and class";
    in_flight.emplace_back(std::move(*batch), pick(4) != 0);
  }

  void retire_one() {
    if (in_flight.empty()) return;
    const auto at = static_cast<std::size_t>(pick(static_cast<int>(in_flight.size())));
    auto& [batch, sent] = in_flight[at];
    busy.erase({std::find(targets.begin(), targets.end(), batch.target()) - targets.begin(), batch.traffic_class()});
    if (sent) {
      batch.mark_sent();
      delivered += batch.packet_count();
    } else {
      unsent += batch.packet_count();
    }
    in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void check_accounts() {
    const auto snapshot = queue->snapshot();
    std::uint64_t out = 0;
    for (const auto& [batch, sent] : in_flight) out += batch.packet_count();
    EXPECT_EQ(snapshot.selected_packets, out);
    EXPECT_EQ(snapshot.selected_drops, unsent);
    EXPECT_EQ(snapshot.batches, batches);
    // Every packet offered is in exactly one place.
    EXPECT_EQ(offered,
              snapshot.queued_packets + out + delivered + unsent + snapshot.codel_drops + refused + closed_drops);
    EXPECT_EQ(refused + closed_drops, snapshot.overlimit_drops + snapshot.cancelled_packets);
    // The queue reports its own drops; refusals at admission are the producer's to report.
    EXPECT_EQ(telemetry->dropped.load(), unsent + snapshot.codel_drops + closed_drops);
  }

  std::uint64_t closed_drops = 0;  // cancelled packets the close reported to the telemetry

  void run(std::uint64_t seed);
  QueueSnapshot final_snapshot;
};

TEST(OutboundQueueModel, RandomOperationsKeepEveryPromise) {
  QueueSnapshot reached;  // what the runs went through, so none of the paths is left untried
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    QueueModel model;
    model.run(seed);
    if (::testing::Test::HasFailure()) return;
    reached.overlimit_drops += model.final_snapshot.overlimit_drops;
    reached.codel_drops += model.final_snapshot.codel_drops;
    reached.ecn_marks += model.final_snapshot.ecn_marks;
    reached.selected_drops += model.final_snapshot.selected_drops;
  }
  EXPECT_GT(reached.overlimit_drops, 0u);
  EXPECT_GT(reached.codel_drops, 0u);
  EXPECT_GT(reached.ecn_marks, 0u);
  EXPECT_GT(reached.selected_drops, 0u);
}

void QueueModel::run(std::uint64_t seed) {
  {
    start(seed);
    for (int step = 0; step < 2000; ++step) {
      const int choice = pick(100);
      // Bursts without retirements fill the queue to its bounds; calmer stretches drain it.
      const bool burst = step % 1000 < 600;
      if (choice < (burst ? 85 : 30)) {
        enqueue_one();
      } else if (choice < (burst ? 97 : 60)) {
        select_one();
      } else if (choice < (burst ? 97 : 95)) {
        retire_one();
      } else {
        clock.advance(std::chrono::microseconds(pick(30'000)));
      }
      expect_invariants();
      if (::testing::Test::HasFailure()) return;
    }
    check_accounts();
    const auto queued = queue->snapshot().queued_packets;
    queue->close(telemetry);
    closed_drops = queued;
    expect_invariants();
    while (!in_flight.empty()) retire_one();
    expect_invariants();
    check_accounts();
    final_snapshot = queue->snapshot();
    EXPECT_EQ(final_snapshot.selected_packets, 0u);
    read([](const QueueState& state) {
      EXPECT_EQ(state.free_slot_count(), SLOT_COUNT);
      return 0;
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::service::sender
