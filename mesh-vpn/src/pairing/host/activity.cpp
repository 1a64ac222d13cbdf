/*
 * Logs what happens to pairing requests and limits how many lines a burst can produce.
 * record_activity asks the shared ActivityLog for room under activity_lock_, then writes one info
 * line for the event or, when the window is full, a debug line. message_name supplies short fixed
 * names for messages.
 */
#include <limits>

#include "mesh_vpn/identity.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "platform/log.hpp"

namespace mesh_vpn::pairing {

// Lines beyond LINES_PER_WINDOW are only counted, and the first call after the window reports the
// count. No timer does this, so the report waits for the next activity. Calls must not overlap,
// which record_activity ensures with its lock.
bool ActivityLog::admit(platform::Instant now) {
  if (now - window_start_ < WINDOW) {
    if (admitted_ < LINES_PER_WINDOW) {
      ++admitted_;
      return true;
    }
    // The count stops at its maximum, since wrapping to 0 would drop the report.
    if (suppressed_ < std::numeric_limits<std::uint32_t>::max()) ++suppressed_;
    return false;
  }
  if (suppressed_ != 0) {
    VLOG_INFO(ACTIVITY_LOG_TARGET, "Home pairing activity lines were suppressed", {"suppressed", suppressed_},
              {"window_seconds", std::uint64_t{60}});
  }
  window_start_ = now;
  admitted_ = 1;
  suppressed_ = 0;
  return true;
}

std::string_view message_name(const Message& message) {
  if (const auto* status = std::get_if<message::Status>(&message)) {
    static constexpr std::string_view STATES[] = {"idle",     "inviting", "comparing", "paired",
                                                  "rejected", "expired",  "failed"};
    return STATES[status->snapshot.state.index()];
  }
  static constexpr std::string_view KINDS[] = {"invitation", "begin",  "challenge",
                                               "approve",    "reject", "cancel"};
  // Status has returned above, so six names cover the rest. Both tables follow the order of the
  // variant alternatives and must change with it, or the index picks a wrong name or runs past the
  // end.
  return KINDS[message.index()];
}

void PairingHost::record_activity(std::string_view identity, const PairingActivity& activity) {
  const std::string client = identity::identity_label(identity);
  bool admitted = false;
  {
    std::lock_guard guard(activity_lock_);
    admitted = activity_.admit(clock_->now());
  }
  if (!admitted) {
    VLOG_DEBUG(ACTIVITY_LOG_TARGET, "Home pairing activity line suppressed", {"client", client});
    return;
  }
  std::visit(
      [&](const auto& event) {
        using Event = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<Event, activity::Arrived>) {
          VLOG_INFO(ACTIVITY_LOG_TARGET, "Home pairing request arrived", {"client", client});
        } else if constexpr (std::is_same_v<Event, activity::Dropped>) {
          VLOG_INFO(ACTIVITY_LOG_TARGET, "Home pairing request dropped", {"client", client},
                    {"reason", event.reason});
        } else if constexpr (std::is_same_v<Event, activity::Answered>) {
          VLOG_INFO(ACTIVITY_LOG_TARGET, "Home pairing request answered", {"client", client},
                    {"request", event.request}, {"answer", event.answer});
        } else if constexpr (std::is_same_v<Event, activity::Refused>) {
          VLOG_INFO(ACTIVITY_LOG_TARGET, "Home pairing request refused", {"client", client},
                    {"error", to_string(event.error)});
        } else {
          VLOG_INFO(ACTIVITY_LOG_TARGET, "Home pairing answer could not be sent", {"client", client},
                    {"error", to_string(event.error)});
        }
      },
      activity);
}

}  // namespace mesh_vpn::pairing
