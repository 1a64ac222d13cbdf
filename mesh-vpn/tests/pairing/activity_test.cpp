// The pairing activity lines: a fixed 60-second window of 32 lines per host, the held-back
// count summed up when the next window opens, and the line of each event.

#include <chrono>

#include "host_fixtures.hpp"
#include "pairing_fixtures.hpp"
#include "test_support/captured_log.hpp"

namespace mesh_vpn::pairing {
namespace {

using namespace std::chrono_literals;

// Drives a pairing host with a hand-moved clock and reads back the log lines it writes. One test
// sends bursts of the same event and counts written, held-back and summary lines; the other sends
// one event of each sort and compares the complete lines. The log capture is set up before the
// host and at debug level, since the held-back lines are written at that level. The counting
// helper counts lines that contain a text, so a line with two matches still counts once.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

TEST(PairingActivityLog, WindowIsFixedAndSummedUpWhenTheNextOpens) {
  struct Case {
    const char* name;
    std::vector<platform::Duration> at;  // event times after the host was made
    std::size_t written;                 // activity lines written
    std::size_t held_back;               // debug lines
    std::vector<std::string> summaries;  // suppressed counts, in order
  };
  const std::vector<platform::Duration> burst32(32, 0s);
  // Takes the list by value, so burst32 stays at 32 events for the other cases. Nested calls
  // append further: 32 + 8 + 1 events in the fourth case.
  const auto with = [](std::vector<platform::Duration> times,
                       std::initializer_list<platform::Duration> more) {
    times.insert(times.end(), more);
    return times;
  };
  // In the third case the event at 59.9 s is held back and the one at 60 s is written, so the
  // window ends exactly 60 s after it opened and a held-back event does not extend it. In the last
  // case the events at 60 s and 200 s each open a window, giving 32 + 2 = 34 lines, and no summary
  // appears because nothing was held back.
  const std::vector<Case> cases = {
      {"32 within the minute", burst32, 32, 0, {}},
      {"33rd held back", with(burst32, {1s}), 32, 1, {}},
      {"the window does not slide",
       with(burst32, {59'900ms, 60s}),
       33,
       1,
       {"suppressed=1 window_seconds=60"}},
      {"40 then one a minute later",
       with(with(burst32, {0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s}), {75s}),
       33,
       8,
       {"suppressed=8 window_seconds=60"}},
      {"no summary without held-back lines", with(burst32, {60s, 200s}), 34, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("mesh_vpn::pairing::host::activity=debug");
    platform::ManualClock clock;
    // A new host and clock for each case, so that no count or open window carries over.
    const auto host = PairingHost::make(clock);
    platform::Duration elapsed{};
    for (const auto at : c.at) {
      // The times in the table are offsets from the start, while the clock moves by steps: 59.9 s
      // and then 60 s become steps of 59.9 s and 0.1 s. The times of a case must therefore not
      // decrease.
      clock.advance(at - elapsed);
      elapsed = at;
      host->record_activity(testing::client_identity(), activity::Arrived{});
    }
    const auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, "Home pairing request arrived"), c.written);
    // The singular "line suppressed" matches the debug lines but not the summary, which says
    // "lines were suppressed".
    EXPECT_EQ(count_lines(lines, "Home pairing activity line suppressed"), c.held_back);
    std::vector<std::string> summaries;
    for (const auto& line : lines) {
      if (line.find("Home pairing activity lines were suppressed") != std::string::npos) {
        // "suppressed " with its space is 11 characters long and skips the first half of the
        // message, so what remains starts at "suppressed=1".
        summaries.push_back(line.substr(line.find("suppressed ") + 11));
      }
    }
    EXPECT_EQ(summaries, c.summaries);
    if (!c.summaries.empty()) {
      // The summary comes before the line that opened the new window.
      const auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("were suppressed") != std::string::npos;
      });
      ASSERT_NE(summary + 1, lines.end());
      EXPECT_NE((summary + 1)->find("Home pairing request arrived"), std::string::npos);
    }
  }
}

TEST(PairingActivityLog, EachEventWritesItsLine) {
  test_support::CapturedLog log("mesh_vpn::pairing::host::activity=debug");
  platform::ManualClock clock;
  const auto host = PairingHost::make(clock);
  const std::string device = testing::client_identity();
  // A long identity is shortened to its first 14 and last 8 characters around an ellipsis;
  // "short-id" below is logged whole.
  const std::string label = device.substr(0, 14) + "\u2026" + device.substr(device.size() - 8);
  host->record_activity(device, activity::Arrived{});
  host->record_activity(device, activity::Dropped{"admission lane busy"});
  host->record_activity(device, activity::Answered{"begin", "expired"});
  host->record_activity("short-id", activity::Refused{invalid("pairing invitation is invalid")});
  host->record_activity(device, activity::AnswerFailed{VpnError::mesh("no route")});
  const std::string prefix = "INFO mesh_vpn::pairing::host::activity ";
  // Comparing the whole list also fixes the order and rules out extra lines.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                prefix + "Home pairing request arrived client=" + label,
                prefix + "Home pairing request dropped client=" + label + " reason=admission lane busy",
                prefix + "Home pairing request answered client=" + label + " request=begin answer=expired",
                prefix + "Home pairing request refused client=short-id error=VPN protocol error: pairing "
                         "invitation is invalid",
                prefix + "Home pairing answer could not be sent client=" + label +
                    " error=" + to_string(VpnError::mesh("no route")),
            }));
  // A status message is named after the state it carries, not after its kind.
  EXPECT_EQ(message_name(message::Status{PairingSnapshot{PairingSnapshot::Failed{}}}), "failed");
  EXPECT_EQ(message_name(message::Cancel{random_value<PairInvitationId>().value()}), "cancel");
}

}  // namespace
}  // namespace mesh_vpn::pairing
