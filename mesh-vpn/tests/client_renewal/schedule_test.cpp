/*
 * Drives AdmissionSchedule with hand-picked instants, so no clock or thread takes part. Both tests
 * start from the cycle built by fresh_cycle, adjust it, and compare the outcome as an offset from
 * CYCLE_START. The first asks due_action what to do at a given time and also checks the fields it
 * changes on the way. The second asks wake_up when to look next, which depends on whether a worker
 * is idle.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/renewal/schedule.hpp"

namespace mesh_vpn::service::renewal {
namespace schedule_tests {

using namespace std::chrono_literals;
using platform::Instant;

constexpr Instant CYCLE_START = Instant(std::chrono::hours(1));

// A cycle that began at CYCLE_START: first send due 10 s later, authorization good for 60 s.
AdmissionSchedule fresh_cycle() {
  return AdmissionSchedule{.next_transmission = CYCLE_START + 10s,
                           .authorization_expiry = CYCLE_START + 60s,
                           .cycle_start = CYCLE_START,
                           .rotation_deadline = std::nullopt,
                           .recovering = false};
}

// due_action both answers and moves the schedule, so a row also gives the state expected
// afterwards. A send at 10 s pushes next_transmission to 20 s, and one brought forward to 4 s by
// rotation pushes it to 14 s, so the gap counts from the actual send. BeginRecovery sets
// recovering and leaves next_transmission alone.
TEST(AdmissionSchedule, DueActionTable) {
  struct Case {
    std::string name;
    std::function<void(AdmissionSchedule&)> arrange;
    platform::Duration now;
    bool idle;
    DueAction action;
    platform::Duration next_after;
    bool recovering_after;
  };
  const Case cases[] = {
      {"nothing before the first send", [](AdmissionSchedule&) {}, 9s, true, DueAction::Nothing, 10s, false},
      {"first send at 10 s", [](AdmissionSchedule&) {}, 10s, true, DueAction::Send, 20s, false},
      {"no send while a worker runs", [](AdmissionSchedule&) {}, 10s, false, DueAction::Nothing, 10s, false},
      {"rotation deadline before the send",
       [](AdmissionSchedule& s) { s.rotation_deadline = CYCLE_START + 4s; }, 4s, true, DueAction::Send, 14s,
       false},
      {"recovery wins over a send due at 20 s",
       [](AdmissionSchedule& s) { s.next_transmission = CYCLE_START + 20s; }, 20s, true,
       DueAction::BeginRecovery, 20s, true},
      {"recovery begins while a worker runs", [](AdmissionSchedule&) {}, 20s, false, DueAction::BeginRecovery,
       20s, true},
      {"send while recovering",
       [](AdmissionSchedule& s) {
         s.recovering = true;
         s.next_transmission = CYCLE_START + 20s;
       },
       20s, true, DueAction::SendWhileRecovering, 30s, true},
      {"recovery begins once per cycle",
       [](AdmissionSchedule& s) {
         s.recovering = true;
         s.next_transmission = CYCLE_START + 30s;
       },
       25s, true, DueAction::Nothing, 30s, true},
      {"expiry ends everything", [](AdmissionSchedule&) {}, 60s, true, DueAction::Expired, 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionSchedule schedule = fresh_cycle();
    c.arrange(schedule);
    // Read before due_action runs, because a send clears the rotation deadline.
    const bool had_rotation = schedule.rotation_deadline.has_value();
    EXPECT_EQ(schedule.due_action(CYCLE_START + c.now, c.idle), c.action);
    EXPECT_EQ(schedule.next_transmission, CYCLE_START + c.next_after);
    EXPECT_EQ(schedule.recovering, c.recovering_after);
    const bool sent = c.action == DueAction::Send || c.action == DueAction::SendWhileRecovering;
    EXPECT_EQ(schedule.rotation_deadline.has_value(), had_rotation && !sent);
  }
}

// An idle caller wakes at the earlier of the next send and the rotation deadline: 10 s, or 3 s
// with rotation. While a worker runs neither can be acted on, so it wakes at 20 s for recovery, or
// at 60 s for expiry once recovering.
TEST(AdmissionSchedule, WakeUpTable) {
  struct Case {
    bool recovering;
    bool idle;
    std::optional<platform::Duration> rotation;
    platform::Duration wake_up;
  };
  const Case cases[] = {
      {false, true, std::nullopt, 10s},
      {false, false, std::nullopt, 20s},
      {true, false, std::nullopt, 60s},
      {true, true, std::nullopt, 10s},
      {false, true, 3s, 3s},
      {false, false, 3s, 20s},
  };
  for (const Case& c : cases) {
    AdmissionSchedule schedule = fresh_cycle();
    schedule.recovering = c.recovering;
    if (c.rotation) schedule.rotation_deadline = CYCLE_START + *c.rotation;
    EXPECT_EQ(schedule.wake_up(c.idle), CYCLE_START + c.wake_up) << c.recovering << c.idle;
  }
}

}  // namespace schedule_tests
}  // namespace mesh_vpn::service::renewal
