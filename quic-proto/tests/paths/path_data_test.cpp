/*
 * Exercises the state kept for one network path and the queue of answers owed to path challenges,
 * with fixed times and hand-built packets instead of a live connection. A path is created from a
 * configuration, then either succeeded by a new path through from_previous or restarted in place
 * by reset, and the tests pin which values survive each route. Packets are recorded in a
 * PacketSpace that lives outside the path, so the path generation stamped on each packet decides
 * whose in-flight count it belongs to. A stub controller makes cloning and path-change notices
 * visible.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "veltra_proto/congestion/cubic.hpp"
#include "veltra_proto/connection/paths/path_data.hpp"
#include "veltra_proto/connection/paths/path_responses.hpp"

namespace veltra_proto::connection::paths {
namespace {

using namespace std::chrono_literals;
using mtud::MtuDiscovery;
using spaces::PacketSpace;
using spaces::SentPacket;

const Instant T0 = Instant(100s);
// PEER and PEER_NEW_PORT share an IP address and differ in the port alone, which is what the
// port-change test needs; OTHER differs in the IP address.
const SocketAddress PEER{IpAddress::v4({192, 0, 2, 1}), 443};
const SocketAddress PEER_NEW_PORT{IpAddress::v4({192, 0, 2, 1}), 444};
const SocketAddress OTHER{IpAddress::v4({198, 51, 100, 7}), 443};

// A controller that only remembers the path changes it was told of; copies keep the count.
class PathChangeCounter final : public congestion::Controller {
 public:
  int path_changes = 0;
  congestion::PacingDecision pacing_decision() const override { return congestion::PacingDecision::window(); }
  void on_idle(Instant) override {}
  void on_path_change(Instant) override { ++path_changes; }
  void on_application_ack(const congestion::ApplicationAck&) override {}
  void on_sent(Instant, std::uint64_t, std::uint64_t) override {}
  std::optional<congestion::DeliverySnapshot> on_packet_sent(Instant, std::uint16_t, std::uint64_t,
                                                             SpaceId) override {
    return std::nullopt;
  }
  void on_cwnd_limited() override {}
  void on_app_limited(std::uint64_t) override {}
  void on_ack(Instant, Instant, std::uint64_t, std::uint64_t, SpaceId, bool, Duration,
              const std::optional<congestion::DeliverySnapshot>&) override {}
  void on_end_acks(Instant, std::uint64_t, bool, std::optional<std::uint64_t>, SpaceId) override {}
  void on_congestion_event(Instant, Instant, bool, bool, std::uint64_t, std::uint64_t, SpaceId,
                           const congestion::LostPacketRecord&) override {}
  bool on_packet_lost(const congestion::LostPacketRecord&, Instant) override { return false; }
  void on_spurious_congestion_event() override {}
  void on_mtu_update(std::uint16_t) override {}
  void on_ack_frequency_update(std::uint64_t, Duration) override {}
  // A constant, so the pacer arithmetic in the port-change test does not depend on
  // acknowledgements. It differs from initial_window() to keep the two readings distinguishable.
  std::uint64_t window() const override { return 20'000; }
  congestion::ControllerReadings metrics() const override { return {}; }
  // The copy constructor carries path_changes along, so a clone starts from the original's count
  // and later notices raise only the clone's.
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<PathChangeCounter>(*this); }
  std::uint64_t initial_window() const override { return 10'000; }
  void on_packet_discarded(std::uint16_t, std::uint64_t, SpaceId) override {}
};

struct PathChangeCounterFactory final : congestion::ControllerFactory {
  std::unique_ptr<congestion::Controller> build(Instant, std::uint16_t) const override {
    return std::make_unique<PathChangeCounter>();
  }
};

// The reference cast throws std::bad_cast for any other controller, so this works only on paths
// whose configuration uses PathChangeCounterFactory.
int path_changes(const PathData& path) { return dynamic_cast<const PathChangeCounter&>(*path.congestion).path_changes; }

// The generation is the caller's choice, so a test can hand a path a packet that claims to have
// been sent on an earlier one. Fields not set here keep their defaults.
SentPacket packet(std::uint16_t size, bool ack_eliciting, std::uint64_t generation) {
  SentPacket p;
  p.sent_at = T0;
  p.size = size;
  p.ack_eliciting = ack_eliciting;
  p.path_generation = generation;
  return p;
}

TEST(PathDataTest, AFreshPathStartsFromTheConfiguration) {
  TransportConfig config = TransportConfig::default_with_adaptive_loss_recovery();
  config.assumed_rtt(100ms);
  PathData path = PathData::create(PEER, true, std::nullopt, 3, T0, config);
  EXPECT_EQ(path.remote, PEER);
  EXPECT_EQ(path.path_generation, 3u);
  EXPECT_EQ(path.rtt.get(), 100ms);
  // The adjusted track exists because the configuration was made with adaptive loss recovery.
  EXPECT_TRUE(path.rtt.adjusted());
  EXPECT_EQ(path.current_mtu(), 1200);
  EXPECT_TRUE(path.mtud.is_enabled());
  // Without a limit from the peer the full UDP payload range applies: 65535 less the 8-byte UDP
  // header.
  EXPECT_EQ(path.mtud.peer_payload_limit(), 65527);
  // Ten datagrams of the starting 1200 bytes.
  EXPECT_EQ(path.congestion->window(), 12'000u);
  // 12,000 bytes per 100 ms is 240 bytes per 2 ms: raised to 10 MTU.
  EXPECT_EQ(path.pacing.capacity(), 12'000u);
  EXPECT_FALSE(path.validated);
  EXPECT_TRUE(path.ecn_marking);
  EXPECT_EQ(path.challenge, std::nullopt);
  EXPECT_EQ(path.first_packet, std::nullopt);

  // Discovery runs only if the caller allows it and the configuration has a search; the MTU is
  // settled separately, as the smaller of the starting MTU and the peer's limit.
  struct Case {
    bool allow;
    bool search_configured;
    std::optional<std::uint64_t> peer;
    bool enabled;
    std::uint16_t mtu;
  };
  // With a starting MTU of 1300, a peer limit of 1250 lowers the result to 1250, while 1300 or no
  // limit leaves it. The limit of 1,000,000 does not fit in 16 bits: it must be clamped rather
  // than truncated, or a wrong MTU would come out.
  for (const auto& c : {Case{false, true, std::nullopt, false, 1300}, Case{true, false, std::nullopt, false, 1300},
                        Case{true, true, 1300, true, 1300}, Case{true, true, 1250, true, 1250},
                        Case{false, true, 1250, false, 1250},  // the peer's limit holds with discovery off too
                        Case{true, true, 1'000'000, true, 1300}}) {
    TransportConfig c_config;
    c_config.starting_mtu(1300);
    if (!c.search_configured) c_config.mtu_search(std::nullopt);
    const PathData p = PathData::create(PEER, c.allow, c.peer, 0, T0, c_config);
    EXPECT_EQ(p.mtud.is_enabled(), c.enabled);
    EXPECT_EQ(p.current_mtu(), c.mtu) << (c.peer ? *c.peer : 0);
  }
}

// The packet space keeps only a bounded tail of packets that elicit no acknowledgement. When one
// is dropped, its bytes may be subtracted only if it carries this path's generation; otherwise the
// path would give back bytes that belong to another path.
TEST(PathDataTest, SentPacketsCountInFlightAndForgottenOnesLeaveOnlyTheirOwnPath) {
  const TransportConfig config;
  PathData path = PathData::create(PEER, true, std::nullopt, 5, T0, config);
  PacketSpace space(T0);
  // The one ack-eliciting packet. It precedes the tail and is never forgotten below, so the
  // ack-eliciting count stays at 1 to the end.
  path.sent(0, packet(1200, true, 5), space);
  EXPECT_EQ(path.first_packet, 0u);
  EXPECT_EQ(path.in_flight.bytes, 1200u);
  EXPECT_EQ(path.in_flight.ack_eliciting, 1u);

  // One old-generation packet at the front of a long non-eliciting tail.
  path.sent(1, packet(100, false, 4), space);
  // Adds 1000 packets, which with packet 1 makes a tail of 1001. Nothing has been forgotten yet,
  // so all of them are still counted.
  for (std::uint64_t n = 2; n <= 1001; ++n) path.sent(n, packet(100, false, 5), space);
  EXPECT_EQ(path.in_flight.bytes, 1200u + 1001u * 100u);

  path.sent(1002, packet(100, false, 5), space);  // forgets 1, sent on generation 4
  EXPECT_FALSE(space.sent_packets.contains(1));
  // Packet 1002 added 100 bytes and forgetting packet 1 took none off, since its generation is 4
  // and the path's is 5.
  EXPECT_EQ(path.in_flight.bytes, 1200u + 1002u * 100u);
  path.sent(1003, packet(100, false, 5), space);  // forgets 2, one of ours
  EXPECT_FALSE(space.sent_packets.contains(2));
  // Packet 1003 added 100 bytes and forgetting packet 2, of generation 5, took 100 off, so the
  // total stands still.
  EXPECT_EQ(path.in_flight.bytes, 1200u + 1002u * 100u);
  EXPECT_EQ(path.in_flight.ack_eliciting, 1u);
  EXPECT_EQ(path.first_packet, 0u);
}

// What describes the route (RTT, MTU discovery, controller state) moves to the new path, while
// what belongs to one address (validation, byte totals, packets in flight) starts over.
TEST(PathDataTest, APortChangeKeepsTheEstimatesAndAClonedController) {
  TransportConfig config = TransportConfig::default_with_adaptive_loss_recovery();
  config.congestion_controller_factory(std::make_shared<PathChangeCounterFactory>());
  PathData previous = PathData::create(PEER, true, std::nullopt, 1, T0, config);
  // The first sample sets the smoothed RTT to 50 ms. The second loses its 5 ms ack delay, as 55 ms
  // is still above the minimum, giving (7 * 50 + 55) / 8 = 50.625 ms.
  previous.rtt.update(0ms, 50ms);
  previous.rtt.update(5ms, 60ms);
  previous.validated = true;
  previous.on_bytes_sent(5000);
  previous.on_bytes_received(4000);
  previous.first_packet_after_sample = std::pair{SpaceId::Data, std::uint64_t{9}};
  PacketSpace space(T0);
  previous.sent(0, packet(1200, true, 1), space);
  // The probe must be polled before it can be acknowledged, and the acknowledgement names the same
  // packet number and size. Only then does the MTU rise from 1200, which gives the successor a
  // value it cannot have got from the defaults.
  ASSERT_EQ(previous.mtud.poll_transmit(T0, 1), 1326);
  ASSERT_TRUE(previous.mtud.on_acked(SpaceId::Data, 1, 1326));

  const PathData next = PathData::from_previous(PEER_NEW_PORT, previous, 2, T0 + 1s);
  EXPECT_EQ(next.remote, PEER_NEW_PORT);
  EXPECT_EQ(next.path_generation, 2u);
  EXPECT_EQ(next.rtt.smoothed(), previous.rtt.smoothed());
  EXPECT_EQ(next.rtt.adjusted(), previous.rtt.adjusted());
  EXPECT_EQ(next.current_mtu(), 1326);
  EXPECT_EQ(next.mtud.phase(), previous.mtud.phase());
  EXPECT_EQ(next.first_packet_after_sample, previous.first_packet_after_sample);
  // Two separate controllers: the clone alone hears of the path change, so the previous path could
  // go on with its own state undisturbed.
  EXPECT_NE(next.congestion.get(), previous.congestion.get());
  EXPECT_EQ(path_changes(next), 1);
  EXPECT_EQ(path_changes(previous), 0);
  // The pacer is sized from the clone's current window and the copied RTT (20,000 bytes per
  // about 51 ms is some 780 bytes per 2 ms: raised to 10 MTU of 1326).
  EXPECT_EQ(next.pacing.capacity(), 13'260u);
  EXPECT_FALSE(next.validated);
  EXPECT_EQ(next.bytes_sent_total, 0u);
  EXPECT_EQ(next.bytes_received_total, 0u);
  EXPECT_EQ(next.in_flight.bytes, 0u);
  EXPECT_EQ(next.first_packet, std::nullopt);
}

// Reset works on the same object and address, so the peer's limit, the validation and the byte
// totals stay true, while everything measured is thrown away.
TEST(PathDataTest, ResetRestartsTheEstimatesButKeepsTotalsAndValidation) {
  TransportConfig config;
  config.assumed_rtt(200ms);
  PathData path = PathData::create(PEER, true, 1400, 1, T0, config);
  path.rtt.update(0ms, 30ms);
  path.validated = true;
  path.on_bytes_sent(700);
  PacketSpace space(T0);
  path.sent(0, packet(1200, true, 1), space);
  // Halfway between the current 1200 and the peer's limit of 1400.
  ASSERT_EQ(path.mtud.poll_transmit(T0, 1), 1300);
  ASSERT_TRUE(path.mtud.on_acked(SpaceId::Data, 1, 1300));
  const auto* old_controller = path.congestion.get();

  path.reset(T0 + 1s, config, 7);
  EXPECT_EQ(path.path_generation, 7u);
  EXPECT_EQ(path.rtt.get(), 200ms);
  // No sample is left, so the 200 ms above is the configured assumption and not a measurement.
  EXPECT_EQ(path.rtt.smoothed(), std::nullopt);
  EXPECT_NE(path.congestion.get(), old_controller);
  EXPECT_EQ(path.in_flight.bytes, 0u);
  EXPECT_EQ(path.first_packet, std::nullopt);
  EXPECT_EQ(path.current_mtu(), 1200);
  EXPECT_EQ(path.mtud.phase(), MtuDiscovery::Phase(MtuDiscovery::NotStarted{}));
  // reset() takes no peer limit as an argument, so the path has to carry the old one over itself.
  EXPECT_EQ(path.mtud.peer_payload_limit(), 1400);
  EXPECT_TRUE(path.validated);
  EXPECT_EQ(path.bytes_sent_total, 700u);
}

// Until the peer's address is validated, QUIC limits a sender to three times the bytes received,
// so that a forged source address cannot turn a small request into a flood.
TEST(PathDataTest, AnUnvalidatedPathSendsAtMostThreeTimesWhatItReceived) {
  PathData path = PathData::create(PEER, true, std::nullopt, 0, T0, TransportConfig());
  EXPECT_TRUE(path.anti_amplification_blocked(1));  // nothing received yet
  EXPECT_EQ(path.anti_amplification_allowance(), 0u);
  path.on_bytes_received(1200);
  // Exactly three times what arrived may go, not a byte more.
  EXPECT_FALSE(path.anti_amplification_blocked(3600));
  EXPECT_TRUE(path.anti_amplification_blocked(3601));
  // 3 * 1200 - 3000 leaves 600 bytes.
  path.on_bytes_sent(3000);
  EXPECT_FALSE(path.anti_amplification_blocked(600));
  EXPECT_TRUE(path.anti_amplification_blocked(601));
  EXPECT_EQ(path.anti_amplification_allowance(), 600u);
  // The total sent is now 3700 against a limit of 3600; a plain unsigned subtraction would wrap
  // round to a huge allowance.
  path.on_bytes_sent(700);  // saturates at zero
  EXPECT_EQ(path.anti_amplification_allowance(), 0u);
  path.validated = true;
  // Validation lifts the limit altogether, whatever the totals say.
  EXPECT_FALSE(path.anti_amplification_blocked(~std::uint64_t{0}));
  EXPECT_EQ(path.anti_amplification_allowance(), ~std::uint64_t{0});
  path.on_bytes_received(~std::uint64_t{0});
  EXPECT_EQ(path.bytes_received_total, ~std::uint64_t{0});  // saturates
}

// Both bounds keep a peer that sends many challenges from growing the queue: a second challenge
// from an address reuses its entry, and further addresses are dropped once there are sixteen. The
// first argument is the challenge's packet number.
TEST(PathResponsesTest, OneResponsePerAddressAndAtMostSixteenAddresses) {
  PathResponses responses;
  responses.push(10, 0xaa, PEER);
  responses.push(9, 0xbb, PEER);  // older challenge: the queued token stays
  ASSERT_EQ(responses.entries().size(), 1u);
  EXPECT_EQ(responses.entries()[0].token, 0xaau);
  responses.push(10, 0xcc, PEER);  // not older: replaces
  EXPECT_EQ(responses.entries()[0].token, 0xccu);

  // Fifteen new addresses join the entry for PEER, which fills the queue exactly.
  for (std::uint8_t i = 0; i < 15; ++i) responses.push(20, i, SocketAddress{IpAddress::v4({10, 0, 0, i}), 1});
  EXPECT_EQ(responses.entries().size(), 16u);
  responses.push(21, 0xdd, OTHER);  // the 17th address is ignored
  EXPECT_EQ(responses.entries().size(), 16u);
  EXPECT_EQ(responses.entries().back().remote, (SocketAddress{IpAddress::v4({10, 0, 0, 14}), 1}));
}

// Entries come off from the back, and each pop succeeds only if that last entry is of the wanted
// kind; an entry deeper in the queue has to wait. A refused pop leaves the queue as it was.
TEST(PathResponsesTest, TakingLooksOnlyAtTheLastEntry) {
  PathResponses responses;
  responses.push(1, 0x11, PEER);
  responses.push(2, 0x22, OTHER);
  EXPECT_EQ(responses.pop_on_path(PEER), std::nullopt);  // last is off-path
  const auto off = responses.pop_off_path(PEER);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->first, 0x22u);
  EXPECT_EQ(off->second, OTHER);
  EXPECT_EQ(responses.pop_off_path(PEER), std::nullopt);
  // Once OTHER's entry is gone, PEER's is the last one and can be taken. An on-path pop returns
  // just the token, as the caller already knows the address.
  EXPECT_EQ(responses.pop_on_path(PEER), 0x11u);
  EXPECT_TRUE(responses.empty());
}

}  // namespace
}  // namespace veltra_proto::connection::paths
