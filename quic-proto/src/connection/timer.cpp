/*
 * Names the connection timers for logs and finds the earliest deadline in the table, where an
 * empty slot is a timer that is not set.
 */
#include "veltra_proto/connection/timer.hpp"

namespace veltra_proto::connection {

std::string_view debug_name(Timer timer) {
  switch (timer) {
    case Timer::LossDetection:
      return "LossDetection";
    case Timer::Idle:
      return "Idle";
    case Timer::Close:
      return "Close";
    case Timer::KeyDiscard:
      return "KeyDiscard";
    case Timer::PathValidation:
      return "PathValidation";
    case Timer::KeepAlive:
      return "KeepAlive";
    case Timer::Pacing:
      return "Pacing";
    case Timer::PushNewCid:
      return "PushNewCid";
    case Timer::MaxAckDelay:
      return "MaxAckDelay";
  }
  // Reached only by a value that matches no enumerator.
  return "Timer";
}

std::ostream& operator<<(std::ostream& out, Timer timer) { return out << debug_name(timer); }

std::optional<Instant> TimerTable::next_timeout() const {
  std::optional<Instant> earliest;
  for (const auto& slot : slots_) {
    // With slots at 30, empty and 20, the result is 20; with no timer set it stays empty.
    if (slot && (!earliest || *slot < *earliest)) earliest = slot;
  }
  return earliest;
}

}  // namespace veltra_proto::connection
