#include "device_double.hpp"

#include <algorithm>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace web_admin_server_test {

using vantorel_host::web_admin::devices::PairingState;

std::optional<ScriptedDevices::PairingError> ScriptedDevices::stopped() const {
  if (runtime_) return std::nullopt;
  return PairingError::HostStopped;
}

std::expected<std::vector<ScriptedDevices::HostDevice>, ScriptedDevices::PairingError> ScriptedDevices::list() {
  std::lock_guard guard(lock_);
  if (auto error = stopped()) return std::unexpected(*error);
  return devices_;
}

platform::runtime::Task<std::expected<void, ScriptedDevices::PairingError>> ScriptedDevices::remove(
    std::string identity) {
  std::lock_guard guard(lock_);
  if (auto error = stopped()) co_return std::unexpected(*error);
  const auto found = std::find_if(devices_.begin(), devices_.end(),
                                  [&](const HostDevice& device) { return device.identity == identity; });
  if (found == devices_.end()) co_return std::unexpected(PairingError::UnknownDevice);
  devices_.erase(found);
  if (auto failure = std::exchange(removal_failure_, std::nullopt)) co_return std::unexpected(*failure);
  co_return std::expected<void, PairingError>{};
}

platform::runtime::Task<std::expected<vantorel_host::web_admin::devices::OpenedInvitation, ScriptedDevices::PairingError>>
ScriptedDevices::create_invitation() {
  std::unique_lock guard(lock_);
  if (auto error = stopped()) co_return std::unexpected(*error);
  const auto outcome = invitation_;
  guard.unlock();
  if (outcome) {
    change_pairing(PairingSnapshot{.state = PairingState::Inviting,
                                   .invitation_id = outcome->id,
                                   .expires_in = std::chrono::duration_cast<std::chrono::milliseconds>(outcome->time_left)});
  } else if (outcome.error() == PairingError::PairingUnavailable) {
    change_pairing(PairingSnapshot{.state = PairingState::Failed,
                                   .failure = vantorel_host::web_admin::devices::EnrollmentFailure::RegistrationUnavailable});
  }
  co_return outcome;
}

void ScriptedDevices::script_invitation(
    std::expected<vantorel_host::web_admin::devices::OpenedInvitation, PairingError> outcome) {
  std::lock_guard guard(lock_);
  invitation_ = std::move(outcome);
}

std::expected<ScriptedDevices::PairingSnapshot, ScriptedDevices::PairingError> ScriptedDevices::pairing() {
  std::lock_guard guard(lock_);
  if (auto error = stopped()) return std::unexpected(*error);
  return pairing_;
}

platform::runtime::Task<std::expected<ScriptedDevices::PairingSnapshot, ScriptedDevices::PairingError>>
ScriptedDevices::await_pairing_change(std::uint64_t revision, std::chrono::milliseconds wait) {
  const auto deadline = platform::runtime::now() + wait;
  for (;;) {
    // Registered before the state is read, so a change in between still wakes us.
    platform::runtime::Notified changed = changed_.notified();
    changed.enable();
    {
      std::lock_guard guard(lock_);
      if (auto error = stopped()) co_return std::unexpected(*error);
      if (pairing_.revision != revision || platform::runtime::now() >= deadline) co_return pairing_;
      ++waiting_;
    }
    auto bounded = platform::runtime::timeout_at(deadline, std::move(changed));
    co_await std::move(bounded);
    std::lock_guard guard(lock_);
    --waiting_;
  }
}

std::expected<void, ScriptedDevices::PairingError> ScriptedDevices::decide(
    const vantorel_host::web_admin::devices::Id16& pair_id, const vantorel_host::web_admin::devices::Decision& decision) {
  std::unique_lock guard(lock_);
  if (auto error = stopped()) return std::unexpected(*error);
  if (pairing_.state != PairingState::Comparing || pairing_.pair_id != pair_id) {
    return std::unexpected(PairingError::Changed);
  }
  if (!decision.reject) {
    if (decision.digest != pairing_.transcript_digest) return std::unexpected(PairingError::Changed);
    return {};
  }
  auto ended = PairingSnapshot{.state = PairingState::Rejected};
  guard.unlock();
  change_pairing(ended);
  return {};
}

std::expected<void, ScriptedDevices::PairingError> ScriptedDevices::cancel(
    const vantorel_host::web_admin::devices::Id16& invitation_id) {
  std::unique_lock guard(lock_);
  if (auto error = stopped()) return std::unexpected(*error);
  const bool active = pairing_.state == PairingState::Inviting || pairing_.state == PairingState::Comparing;
  if (!active || pairing_.invitation_id != invitation_id) return std::unexpected(PairingError::Changed);
  guard.unlock();
  change_pairing(PairingSnapshot{.state = PairingState::Rejected});
  return {};
}

void ScriptedDevices::set_runtime(bool present) {
  std::lock_guard guard(lock_);
  runtime_ = present;
}

void ScriptedDevices::set_devices(std::vector<HostDevice> devices) {
  std::lock_guard guard(lock_);
  devices_ = std::move(devices);
}

void ScriptedDevices::fail_next_removal(PairingError error) {
  std::lock_guard guard(lock_);
  removal_failure_ = error;
}

void ScriptedDevices::set_pairing(PairingSnapshot snapshot) { change_pairing(std::move(snapshot)); }

void ScriptedDevices::change_pairing(PairingSnapshot snapshot) {
  {
    std::lock_guard guard(lock_);
    snapshot.revision = pairing_.revision + 1;
    pairing_ = std::move(snapshot);
  }
  changed_.notify_waiters();
}

std::uint64_t ScriptedDevices::revision() const {
  std::lock_guard guard(lock_);
  return pairing_.revision;
}

int ScriptedDevices::waiting() const {
  std::lock_guard guard(lock_);
  return waiting_;
}

}  // namespace web_admin_server_test
