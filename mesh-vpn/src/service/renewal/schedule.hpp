#pragma once
// When the client renews its Home admission: a Renew request 10 s after the cycle began and
// every 10 s while it is not acknowledged (or by the session rotation deadline when that is
// earlier), a recovery of the mesh route once 20 s pass without acknowledgement, and the end
// when the authorization expires.

#include <cstdint>
#include <optional>

#include "platform/clock.hpp"

namespace mesh_vpn::service::renewal {

inline constexpr platform::Duration RENEWAL_INTERVAL = std::chrono::seconds(10);
inline constexpr platform::Duration RECOVERY_THRESHOLD = std::chrono::seconds(20);

enum class DueAction : std::uint8_t { Nothing, Send, BeginRecovery, SendWhileRecovering, Expired };

struct AdmissionSchedule {
  platform::Instant next_transmission;
  platform::Instant authorization_expiry;
  platform::Instant cycle_start;
  std::optional<platform::Instant> rotation_deadline = std::nullopt;
  bool recovering = false;

  // The instant the renewal task must look again (`idle`: no worker runs).
  platform::Instant wake_up(bool idle) const;
  // What is due at `now`; a send or recovery it returns is recorded in the schedule.
  DueAction due_action(platform::Instant now, bool idle);

 private:
  platform::Instant send_due() const;
};

}  // namespace mesh_vpn::service::renewal
