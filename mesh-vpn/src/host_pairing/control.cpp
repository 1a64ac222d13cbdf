/*
 * Keeps the state directory, the request on display and the link nobody has taken yet, with no
 * lock held while another is acquired. A published request is visible through snapshot until its
 * deadline. A link is stored before the waiters are woken, and wait_linked moves it out, so a
 * single waiter receives each one.
 */
#include "host_pairing/control.hpp"

#include <algorithm>

namespace mesh_vpn::host_pairing {

VpnResult<void> HostPairingControl::configure(const std::filesystem::path& directory) {
  if (!directory.is_absolute()) return std::unexpected(VpnError::state("pairing state directory must be absolute"));
  std::lock_guard guard(directory_lock_);
  directory_ = directory;
  return {};
}

std::optional<std::filesystem::path> HostPairingControl::directory() const {
  std::lock_guard guard(directory_lock_);
  return directory_;
}

std::optional<HostPairingSnapshot> HostPairingControl::snapshot() const {
  std::lock_guard guard(pending_lock_);
  // A request is hidden from the very instant of its deadline, but stays stored until it is
  // cleared or replaced.
  if (!pending_ || clock_.now() >= pending_->deadline) return std::nullopt;
  HostPairingSnapshot shown;
  shown.display_name = pending_->challenge.display_name;
  shown.verification_code = pending_->verification_code;
  std::copy(pending_->challenge.registration_id.begin(), pending_->challenge.registration_id.end(),
            shown.registration_id.begin());
  shown.expires_at = pending_->challenge.expires_at;
  return shown;
}

void HostPairingControl::publish_pending(Pending pending) {
  std::lock_guard guard(pending_lock_);
  pending_ = std::move(pending);
}

void HostPairingControl::clear_pending() {
  std::lock_guard guard(pending_lock_);
  pending_.reset();
}

void HostPairingControl::store_linked(config::VantorelHostConfig linked) {
  set_linked(std::move(linked));
  wake_linked();
}

void HostPairingControl::set_linked(config::VantorelHostConfig linked) {
  std::lock_guard guard(linked_lock_);
  linked_ = std::move(linked);
}

void HostPairingControl::wake_linked() { changed_.notify_waiters(); }

platform::runtime::Task<config::VantorelHostConfig> HostPairingControl::wait_linked() {
  for (;;) {
    // Registering after the look would lose a wake-up that arrives between the look and the wait.
    platform::runtime::Notified changed = changed_.notified();  // registered before the look
    {
      std::lock_guard guard(linked_lock_);
      if (linked_) {
        config::VantorelHostConfig taken = std::move(*linked_);
        // Moving the value out leaves the optional engaged, so without the reset the next waiter
        // would take a moved-from config.
        linked_.reset();
        co_return taken;
      }
    }
    co_await changed;
  }
}

}  // namespace mesh_vpn::host_pairing
