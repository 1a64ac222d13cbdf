// The payload lanes: which lane each file identifier reaches, what a full or closed lane
// does, the order in which the pump receives control and packet data, and the one-time
// hand-over of the sharing lanes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/payloads.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;

// A payload of `size` bytes whose bytes 4 to 7 are `identifier` (as far as they fit).
std::vector<std::uint8_t> lane_payload(std::string_view identifier, std::size_t size = 16, std::uint8_t fill = 0x5a) {
  // A payload too short for the whole identifier keeps only its leading bytes: with size 7, "KMVC"
  // leaves K, M and V at 4 to 6 and the C is lost. At the default size of 16 the last byte lies
  // beyond the identifier, so it still holds `fill`, which the ordering tests read back as a
  // label.
  std::vector<std::uint8_t> bytes(size, fill);
  for (std::size_t i = 0; i < identifier.size() && 4 + i < bytes.size(); ++i) bytes[4 + i] = identifier[i];
  return bytes;
}

// One set of lanes with its own telemetry, so drop counts start from zero for each fixture.
// `senders` and `payloads` are references into `lanes`, which must therefore stay declared before
// them; a copied fixture would still refer to the original's pair.
struct LaneFixture {
  std::shared_ptr<telemetry::Telemetry> telemetry = telemetry::Telemetry::create(platform::system_clock());
  std::pair<IncomingSenders, IncomingPayloads> lanes = payload_lanes();
  IncomingSenders& senders = lanes.first;
  IncomingPayloads& payloads = lanes.second;

  // The result alone does not show that a payload was queued: a dropped one also answers true, so
  // the tests check `drops()` or the lane counts as well.
  bool dispatch(std::string sender, std::vector<std::uint8_t> bytes) {
    return dispatch_received_payload(std::move(sender), std::move(bytes), AuthenticatedEndpoint{}, senders,
                                     *telemetry);
  }
  std::uint64_t drops() const { return telemetry->dropped.load(); }
};

// What sits in each lane: control, data, management, directory, frames.
using LaneCounts = std::array<std::size_t, 5>;

// With a null `sharing` the last two counts read 0 whatever those lanes hold, so a caller
// interested in them has to pass the receivers.
LaneCounts lane_counts(LaneFixture& lanes, const SharingLaneReceivers* sharing) {
  return {lanes.payloads.control_queued(), lanes.payloads.data_queued(), lanes.payloads.management().size(),
          sharing ? sharing->directory.size() : 0, sharing ? sharing->frames.size() : 0};
}

// Each case gets fresh lanes and one payload from "sender", so the expected counts add up to one,
// or to zero where the drop counter shows 1 instead.
TEST(PayloadLanesTest, EachIdentifierReachesItsLane) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::optional<std::string> gateway;  // sharing lanes bound to it
    LaneCounts expected;
    std::uint64_t drops;
  };
  const std::vector<Case> cases = {
      {"control", lane_payload("KMVC"), std::nullopt, {1, 0, 0, 0, 0}, 0},
      {"packet batch", lane_payload("KMVP"), std::nullopt, {0, 1, 0, 0, 0}, 0},
      {"shorter than 8 bytes", lane_payload("KMVC", 7), std::nullopt, {0, 1, 0, 0, 0}, 0},
      {"management", lane_payload("KMVM"), std::nullopt, {0, 0, 1, 0, 0}, 0},
      {"directory", lane_payload("KMHD"), std::nullopt, {0, 0, 0, 1, 0}, 0},
      {"transfer frame", lane_payload("KMFT"), std::nullopt, {0, 0, 0, 0, 1}, 0},
      {"host-pairing challenge", lane_payload("KMHP"), std::nullopt, {0, 0, 0, 0, 0}, 1},
      // The gateway filter comes after the file-transfer check.
      {"frame from another sender", lane_payload("KMFT"), "gateway", {0, 0, 0, 0, 1}, 0},
      {"directory from another sender", lane_payload("KMHD"), "gateway", {0, 0, 0, 0, 0}, 1},
      {"control from another sender", lane_payload("KMVC"), "gateway", {0, 0, 0, 0, 0}, 1},
      {"directory from the gateway", lane_payload("KMHD"), "sender", {0, 0, 0, 1, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneFixture lanes;
    // Taken before the dispatch because this call binds the gateway that the filter compares with
    // the sender. The result must also outlive the dispatch: once these receivers are destroyed,
    // their lanes are closed and discard what arrives.
    auto sharing = lanes.payloads.take_sharing(c.gateway);
    ASSERT_TRUE(sharing.has_value());
    EXPECT_TRUE(lanes.dispatch("sender", c.payload));
    const SharingLaneReceivers receivers{nullptr, std::move(sharing->first), std::move(sharing->second)};
    EXPECT_EQ(lane_counts(lanes, &receivers), c.expected);
    EXPECT_EQ(lanes.drops(), c.drops);
  }
}

TEST(PayloadLanesTest, FullLanesDropAndCountClosedLanesDiscard) {
  struct Case {
    const char* identifier;
    std::size_t capacity;
  };
  // Nothing receives here, so exactly `capacity` payloads fit and the next one is the first to be
  // dropped. The sharing lanes are filled without having been taken.
  for (const Case c : {Case{"KMVC", CONTROL_LANE_CAPACITY}, Case{"KMVP", DATA_LANE_CAPACITY},
                       Case{"KMVM", MANAGEMENT_LANE_CAPACITY}, Case{"KMHD", DIRECTORY_LANE_CAPACITY},
                       Case{"KMFT", FRAME_LANE_CAPACITY}}) {
    SCOPED_TRACE(c.identifier);
    LaneFixture lanes;
    for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(lanes.dispatch("sender", lane_payload(c.identifier)));
    EXPECT_EQ(lanes.drops(), 0u);
    EXPECT_TRUE(lanes.dispatch("sender", lane_payload(c.identifier)));
    EXPECT_EQ(lanes.drops(), 1u);
  }

  // A closed control or data lane makes dispatch answer false, uncounted; the other closed
  // lanes discard silently.
  LaneFixture lanes;
  // Taking the sharing receivers and destroying them closes the directory and frame lanes, while
  // the control and data lanes of this fixture stay open.
  auto sharing = lanes.payloads.take_sharing(std::nullopt);
  sharing.reset();
  lanes.payloads.management().close();
  EXPECT_TRUE(lanes.dispatch("sender", lane_payload("KMHD")));
  EXPECT_TRUE(lanes.dispatch("sender", lane_payload("KMFT")));
  EXPECT_TRUE(lanes.dispatch("sender", lane_payload("KMVM")));
  // A separate pair, because the control and data lanes are closed here by destroying the whole
  // `IncomingPayloads`. It reports to the fixture's telemetry, so the final drop check covers both
  // sets of lanes.
  auto [senders, payloads] = payload_lanes();
  { IncomingPayloads gone = std::move(payloads); }  // both lanes close with their receivers
  EXPECT_FALSE(dispatch_received_payload("sender", lane_payload("KMVC"), {}, senders, *lanes.telemetry));
  EXPECT_FALSE(dispatch_received_payload("sender", lane_payload("KMVP"), {}, senders, *lanes.telemetry));
  EXPECT_EQ(lanes.drops(), 0u);
}

// What the pump receives, as "c<n>" and "d<n>" by the fill byte of each payload.
rt::Task<std::vector<std::string>> receive_lane_order(IncomingPayloads& payloads, std::size_t count, bool control_allowed) {
  std::vector<std::string> order;
  for (std::size_t i = 0; i < count; ++i) {
    // The time limit ends a receive that has nothing it may take. With "cdcd" and control not
    // allowed, d1 and d3 are received, the third attempt times out and the loop breaks with two
    // entries.
    auto taking = rt::timeout(std::chrono::seconds(1), payloads.recv_control_first(control_allowed));
    auto taken = co_await std::move(taking);
    if (!taken || !*taken) break;
    const ReceivedPayload& got = **taken;
    // Byte 7 is the identifier's last letter, C for "KMVC" and P for "KMVP"; the last byte is the
    // fill.
    order.push_back(std::string(got.payload[7] == 'C' ? "c" : "d") +
                    std::to_string(got.payload.back()));
  }
  co_return order;
}

TEST(PayloadLanesTest, ControlGoesFirstButNeverMoreThanEightAheadOfOlderData) {
  struct Case {
    const char* name;
    std::string arrivals;  // in dispatch order: c = control, d = packet data
    bool control_allowed;
    std::vector<std::string> expected;
  };
  // In the first case d0 is the oldest, yet c1 to c8 pass it; after those eight d0 gets its turn,
  // then c9 and c10 follow. In the second case no data is older than the control payloads, so
  // arrival order holds.
  const std::vector<Case> cases = {
      {"ten control after one data", "dcccccccccc", true,
       {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "d0", "c9", "c10"}},
      {"older control first", "ccd", true, {"c0", "c1", "d2"}},
      {"control not allowed", "cdcd", false, {"d1", "d3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneFixture lanes;
    // The fill is the arrival index, so a label such as "c9" names the tenth arrival. Everything
    // is queued before the first receive, which leaves the order to the pump's choice and not to
    // timing.
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      auto bytes = lane_payload(c.arrivals[i] == 'c' ? "KMVC" : "KMVP", 16, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(lanes.dispatch("sender", std::move(bytes)));
    }
    const auto order = test_support::run_on_virtual_clock(receive_lane_order(lanes.payloads, c.arrivals.size(), c.control_allowed));
    EXPECT_EQ(order, c.expected);
    if (!c.control_allowed) {
      EXPECT_EQ(lanes.payloads.control_queued(), 2u) << "control stays queued, uncounted";
    }
    EXPECT_EQ(lanes.drops(), 0u);
  }
}

TEST(PayloadLanesTest, AWaitingReceiveTakesTheNextArrivalAndEndsWhenALaneCloses) {
  LaneFixture lanes;
  // Moved into an optional so that the test can destroy the senders midway. From here on
  // `lanes.senders` is moved from, so payloads must go through `*senders` and not
  // `lanes.dispatch`.
  std::optional<IncomingSenders> senders(std::move(lanes.senders));
  const auto got = test_support::run_on_virtual_clock([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    // The receive is spawned and given 10 ms of virtual time to start waiting on empty lanes;
    // dispatching earlier would only test a payload already queued.
    auto receiving = rt::spawn(lanes.payloads.recv_control_first(true));
    co_await rt::sleep(std::chrono::milliseconds(10));
    EXPECT_TRUE(dispatch_received_payload("sender", lane_payload("KMVP", 16, 7), {}, *senders, *lanes.telemetry));
    auto first = co_await std::move(receiving);
    if (first && *first) seen.push_back("d" + std::to_string((*first)->payload.back()));
    // The senders go: the lanes close and the next receive ends with none.
    senders.reset();
    auto ending = rt::timeout(std::chrono::seconds(1), lanes.payloads.recv_control_first(true));
    auto ended = co_await std::move(ending);
    // An outer value holding an empty inner one means the receive itself ended with none; a
    // time-out leaves the outer one empty and is reported as "still waiting".
    seen.push_back(ended && !*ended ? "closed" : "still waiting");
    co_return seen;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"d7", "closed"}));
}

TEST(PayloadLanesTest, SharingLanesAreHandedOutOnceAndBoundOnce) {
  LaneFixture lanes;
  auto first = lanes.payloads.take_sharing(std::string("gateway-a"));
  ASSERT_TRUE(first.has_value());
  // The refused second call must not rebind the lanes either, which the check for "gateway-a"
  // below confirms.
  EXPECT_FALSE(lanes.payloads.take_sharing(std::string("gateway-b")).has_value());
  ASSERT_NE(lanes.senders.sharing.gateway->get(), nullptr);
  EXPECT_EQ(*lanes.senders.sharing.gateway->get(), "gateway-a");
  EXPECT_FALSE(lanes.senders.sharing.gateway->set("gateway-c"));
  EXPECT_EQ(*lanes.senders.sharing.gateway->get(), "gateway-a");
}

}  // namespace
}  // namespace mesh_vpn::mesh
