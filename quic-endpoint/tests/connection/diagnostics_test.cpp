// The two per-connection diagnostics: the controller trace and the UDP submission record.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/controller_trace.hpp"
#include "connection/udp_submission.hpp"
#include "test_support/captured_log.hpp"
#include "veltra_proto/congestion/bbr3.hpp"
#include "veltra_proto/congestion/cubic.hpp"

namespace veltra::connection {
namespace {

using namespace std::chrono_literals;
using veltra_proto::IpAddress;
using veltra_proto::SocketAddress;
using veltra_proto::congestion::Bbr3Config;
using veltra_proto::congestion::Controller;
using veltra_proto::congestion::CubicConfig;

// Expected times below are written as offsets from this instant, so only differences from it
// matter.
const platform::Instant T0 = platform::Instant(1s);
const SocketAddress REMOTE{IpAddress::v4({192, 0, 2, 1}), 443};
// Differs from REMOTE in the port alone, which must already count as a changed address.
const SocketAddress OTHER_REMOTE{IpAddress::v4({192, 0, 2, 1}), 444};

// Every call builds a separate controller. A test that needs to compare two instances, or to pass
// the same one twice, has to keep the pointer.
std::unique_ptr<Controller> bbr() { return std::make_shared<Bbr3Config>()->build(T0, 1200); }
std::unique_ptr<Controller> cubic() { return CubicConfig::make()->build(T0, 1200); }

// Returns copies of the matching lines in the order log.lines() gives them; the tests index into
// the result and rely on that order.
std::vector<std::string> lines_with(test_support::CapturedLog& log, const std::string& message) {
  std::vector<std::string> found;
  for (auto& line : log.lines())
    if (line.find(message) != std::string::npos) found.push_back(line);
  return found;
}

TEST(ControllerTrace, ExistsOnlyForRateControllersWithDiagnosticsOn) {
  {
    // The inner block ends this capture before the one with the stricter filter is opened.
    test_support::CapturedLog log("veltra_proto::congestion::bbr3::model=debug");
    EXPECT_TRUE(ControllerTrace::for_controller(*bbr()).has_value());
    // The filter is the same as for the line above, so the kind of controller alone decides the
    // result.
    EXPECT_FALSE(ControllerTrace::for_controller(*cubic()).has_value());
  }
  test_support::CapturedLog log("warn");
  EXPECT_FALSE(ControllerTrace::for_controller(*bbr()).has_value());
}

TEST(ControllerTrace, ReportsOnActivationAndOnEveryChange) {
  test_support::CapturedLog log("veltra_proto::congestion::bbr3::model=debug");
  auto first = bbr();
  auto trace = ControllerTrace::for_controller(*first);
  ASSERT_TRUE(trace);
  trace->update(*first, REMOTE);  // before the driver's first poll: silent
  EXPECT_TRUE(lines_with(log, "BBRv3 controller connection").empty());

  trace->activate(77, *first, REMOTE);
  trace->update(*first, REMOTE);  // unchanged
  auto second = bbr();             // a migration builds a new controller
  trace->update(*second, REMOTE);
  trace->update(*second, OTHER_REMOTE);  // the address alone changed

  const auto events = lines_with(log, "BBRv3 controller connection");
  // Five calls give three events: the activation, the new controller and the new port. The update
  // before activation and the unchanged one add nothing.
  ASSERT_EQ(events.size(), 3U);
  const std::string id1 = std::to_string(controller_instance_id(*first));
  const std::string id2 = std::to_string(controller_instance_id(*second));
  // The first event is compared whole, which pins the field order; the later two are searched only
  // for the instance id and the address.
  EXPECT_EQ(events[0], "DEBUG veltra_proto::congestion::bbr3::model BBRv3 controller connection "
                       "stable_connection_id=77 controller_instance_id=" + id1 + " remote=192.0.2.1:443");
  EXPECT_NE(events[1].find("controller_instance_id=" + id2 + " remote=192.0.2.1:443"), std::string::npos);
  EXPECT_NE(events[2].find("controller_instance_id=" + id2 + " remote=192.0.2.1:444"), std::string::npos);
}

TEST(ControllerTrace, InstanceIdIsTheOneTheControllersOwnEventsCarry) {
  auto controller = bbr();
  // A cast to a reference throws std::bad_cast if the controller is of another type, so the test
  // fails instead of reading a wrong object.
  const auto& concrete = dynamic_cast<const veltra_proto::congestion::Bbr3&>(*controller);
  EXPECT_EQ(controller_instance_id(*controller), concrete.instance_id());
}

TEST(UdpSubmission, ExistsOnlyForRateControllersWithDebugOnAtCreation) {
  // Declared outside the block so that the result made under the quiet filter is checked after
  // that filter is gone.
  std::optional<UdpSubmission> created_quiet;
  {
    test_support::CapturedLog log("warn");
    created_quiet = UdpSubmission::for_controller(*bbr());
  }
  EXPECT_FALSE(created_quiet);
  test_support::CapturedLog log("veltra::connection::udp_submission=debug");
  EXPECT_FALSE(UdpSubmission::for_controller(*cubic()));
  EXPECT_TRUE(UdpSubmission::for_controller(*bbr()));
}

TEST(UdpSubmission, PartialAcceptanceIsMeasuredFromTheGeneratingPoll) {
  test_support::CapturedLog log("veltra::connection::udp_submission=debug");
  // The temporary controller is destroyed at the end of this statement, so the record has to work
  // without it.
  auto record = UdpSubmission::for_controller(*bbr());
  ASSERT_TRUE(record);
  // 2,400 bytes in two segments, accepted 1,200 at a time in two driver polls.
  record->generated(T0, 2400);
  // The first argument is the running total for this transmit, this call included: 1200 of 2400 is
  // a partial acceptance, and 2400 of 2400 below completes it.
  record->accepted(1200, 2400, 1200, 1, T0 + 30us);
  record->accepted(2400, 2400, 1200, 1, T0 + 250us);
  // A reference to the live counters: the checks after the second transmit read the new values
  // through it.
  const auto& c = record->counters();
  EXPECT_EQ(c.generated_transmits, 1U);
  EXPECT_EQ(c.generated_bytes, 2400U);
  EXPECT_EQ(c.first_accepted_transmits, 1U);
  EXPECT_EQ(c.first_accept_from_drive_poll_total_us, 30U);
  EXPECT_EQ(c.partial_accepts, 1U);
  EXPECT_EQ(c.fully_accepted_transmits, 1U);
  // Measured from the generating poll at T0, not from the first acceptance, which would give 220.
  EXPECT_EQ(c.full_accept_from_drive_poll_total_us, 250U);
  EXPECT_EQ(c.full_accept_from_drive_poll_max_us, 250U);
  EXPECT_EQ(c.accepted_datagrams, 2U);
  EXPECT_EQ(c.accepted_bytes, 2400U);
  // Full acceptance clears the poll instant, so the next transmit has to set its own through
  // generated().
  EXPECT_FALSE(record->drive_poll_instant());

  // A whole acceptance at the first attempt counts as first and as full, same residence.
  record->generated(T0 + 1ms, 1200);
  // The 7 us go into both totals: 30 + 7 = 37 for first acceptance and 250 + 7 = 257 for full.
  record->accepted(1200, 1200, 1200, 1, T0 + 1ms + 7us);
  EXPECT_EQ(c.first_accepted_transmits, 2U);
  EXPECT_EQ(c.first_accept_from_drive_poll_total_us, 37U);
  EXPECT_EQ(c.fully_accepted_transmits, 2U);
  EXPECT_EQ(c.full_accept_from_drive_poll_total_us, 257U);
  EXPECT_EQ(c.partial_accepts, 1U);
}

TEST(UdpSubmission, DiscardsClearThePollInstantAndCountWhatWasLeft) {
  test_support::CapturedLog log("veltra::connection::udp_submission=debug");
  auto record = UdpSubmission::for_controller(*bbr());
  ASSERT_TRUE(record);
  record->generated(T0, 3600);
  record->accepted(1200, 3600, 1200, 1, T0 + 5us);
  // 1200 of the 3600 bytes had been taken, so 2400 are counted as discarded and the transmit also
  // counts as partially accepted.
  record->send_error_discarded(1200, 2400);  // connection refused after one segment
  EXPECT_FALSE(record->drive_poll_instant());
  // Acceptance without a poll instant only counts bytes.
  record->accepted(2400, 3600, 1200, 1, T0 + 9us);
  // The next transmit is measured from its own poll.
  record->generated(T0 + 100us, 1200);
  record->accepted(1200, 1200, 1200, 1, T0 + 104us);
  record->generated(T0 + 200us, 1200);
  // Nothing of this transmit had been accepted, so it counts as retired with 1200 bytes but not as
  // partially accepted.
  record->retired_buffered(0, 1200);
  record->set_stable_connection_id(9);

  const auto& c = record->counters();
  EXPECT_EQ(c.send_error_discarded_transmits, 1U);
  EXPECT_EQ(c.send_error_discarded_bytes, 2400U);
  EXPECT_EQ(c.send_error_partially_accepted_transmits, 1U);
  EXPECT_EQ(c.first_accepted_transmits, 2U);
  // 5 us from the first transmit and 4 us from the second. The acceptance at T0 + 9us had no poll
  // instant and adds no time.
  EXPECT_EQ(c.first_accept_from_drive_poll_total_us, 5U + 4U);
  EXPECT_EQ(c.fully_accepted_transmits, 1U);
  // Three acceptances of 1200 bytes, including the one that came after the discard.
  EXPECT_EQ(c.accepted_bytes, 3600U);
  EXPECT_EQ(c.retired_buffered_transmits, 1U);
  EXPECT_EQ(c.retired_buffered_bytes, 1200U);
  EXPECT_EQ(c.retired_partially_accepted_transmits, 0U);

  record->report();
  const auto events = lines_with(log, "UDP submission residence");
  ASSERT_EQ(events.size(), 1U);
  // The generated bytes are 3600 + 1200 + 1200 = 6000. The id is the one set just before the
  // report, after all the counting.
  EXPECT_EQ(events[0],
            "DEBUG veltra::connection::udp_submission UDP submission residence stable_connection_id=9 "
            "generated_transmits=3 generated_bytes=6000 accepted_bytes=3600 accepted_datagrams=3 "
            "first_accepted_transmits=2 first_accept_from_drive_poll_total_us=9 "
            "first_accept_from_drive_poll_max_us=5 fully_accepted_transmits=1 "
            "full_accept_from_drive_poll_total_us=4 full_accept_from_drive_poll_max_us=4 partial_accepts=1 "
            "writable_pending=0 would_block=0 send_error_discarded_transmits=1 send_error_discarded_bytes=2400 "
            "send_error_partially_accepted_transmits=1 retired_buffered_transmits=1 retired_buffered_bytes=1200 "
            "retired_partially_accepted_transmits=0");
}

TEST(UdpSubmission, CountersSaturateAndRemember) {
  test_support::CapturedLog log("veltra::connection::udp_submission=debug");
  auto record = UdpSubmission::for_controller(*bbr());
  ASSERT_TRUE(record);
  // The largest residence the clock can express (about 1.8e16 us) still fits; a thousand of
  // them overflow the sum.
  for (int i = 0; i < 1100; ++i) {
    // The span from min to max is 2^64 - 1 ns; divided by 1000 and rounded down, that is the
    // maximum checked below.
    record->generated(platform::Instant::min(), 1);
    record->accepted(1, 1, 1, 1, platform::Instant::max());
  }
  EXPECT_EQ(record->counters().full_accept_from_drive_poll_max_us, 18'446'744'073'709'551U);
  // A thousand rounds sum to 18,446,744,073,709,551,000, which is 615 below the 64-bit limit. The
  // next round passes it, and the total stays at the limit instead of wrapping to a small number.
  EXPECT_EQ(record->counters().full_accept_from_drive_poll_total_us, std::numeric_limits<std::uint64_t>::max());
  // The flag tells a total held at the limit from one that was really reached.
  EXPECT_TRUE(record->counter_overflowed());
}

}  // namespace
}  // namespace veltra::connection
