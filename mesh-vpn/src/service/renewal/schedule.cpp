/*
 * Turns the cycle's instants into the next wake-up and the action due, checking expiry first, then
 * recovery, then sends.
 */
#include "service/renewal/schedule.hpp"

#include <algorithm>

namespace mesh_vpn::service::renewal {

platform::Instant AdmissionSchedule::send_due() const {
  return rotation_deadline ? std::min(next_transmission, *rotation_deadline) : next_transmission;
}

platform::Instant AdmissionSchedule::wake_up(bool idle) const {
  platform::Instant at = authorization_expiry;
  if (!recovering) at = std::min(at, cycle_start + RECOVERY_THRESHOLD);
  // A due send is left out while a worker runs; its past instant would otherwise keep the loop
  // spinning.
  if (idle) at = std::min(at, send_due());
  return at;
}

DueAction AdmissionSchedule::due_action(platform::Instant now, bool idle) {
  if (now >= authorization_expiry) return DueAction::Expired;
  // Recovery is decided before a send that falls due at the same moment.
  if (!recovering && now >= cycle_start + RECOVERY_THRESHOLD) {
    recovering = true;
    next_transmission = now;
    return DueAction::BeginRecovery;
  }
  if (idle && now >= send_due()) {
    next_transmission = now + RENEWAL_INTERVAL;
    // The deadline forces one send only; left set, it would make every later idle pass send again.
    rotation_deadline.reset();
    return recovering ? DueAction::SendWhileRecovering : DueAction::Send;
  }
  return DueAction::Nothing;
}

}  // namespace mesh_vpn::service::renewal
