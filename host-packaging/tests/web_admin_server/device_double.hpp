#pragma once
// The device registry and pairing host as the administration's device handlers reach them,
// scripted: the test sets the registrations and the pairing state; decisions and
// cancellations follow the pairing host's rules for the current pairing.

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/notify.hpp"
#include "web_admin/handlers/devices.hpp"

namespace web_admin_server_test {

class ScriptedDevices final : public vantorel_host::web_admin::devices::Devices {
 public:
  using PairingError = vantorel_host::web_admin::devices::PairingError;
  using PairingSnapshot = vantorel_host::web_admin::devices::PairingSnapshot;
  using HostDevice = vantorel_host::web_admin::devices::HostDevice;

  std::expected<std::vector<HostDevice>, PairingError> list() override;
  platform::runtime::Task<std::expected<void, PairingError>> remove(std::string identity) override;
  platform::runtime::Task<std::expected<vantorel_host::web_admin::devices::OpenedInvitation, PairingError>>
  create_invitation() override;
  std::expected<PairingSnapshot, PairingError> pairing() override;
  platform::runtime::Task<std::expected<PairingSnapshot, PairingError>> await_pairing_change(
      std::uint64_t revision, std::chrono::milliseconds wait) override;
  std::expected<void, PairingError> decide(const vantorel_host::web_admin::devices::Id16& pair_id,
                                           const vantorel_host::web_admin::devices::Decision& decision) override;
  std::expected<void, PairingError> cancel(const vantorel_host::web_admin::devices::Id16& invitation_id) override;

  // Without a Home host runtime every call answers host_stopped.
  void set_runtime(bool present);
  void set_devices(std::vector<HostDevice> devices);
  // The next removal fails with this error after the registration is gone, as a failed
  // allowed-list rebuild does.
  void fail_next_removal(PairingError error);
  // Replaces the pairing state with the next revision and wakes the waiters.
  void set_pairing(PairingSnapshot snapshot);
  // What the next invitation gives: opened (the pairing then invites with its id) or refused
  // (a pairing already created then shows failed, as the runtime records it).
  void script_invitation(std::expected<vantorel_host::web_admin::devices::OpenedInvitation, PairingError> outcome);
  std::uint64_t revision() const;
  // How many long polls are waiting now.
  int waiting() const;

 private:
  std::optional<PairingError> stopped() const;
  void change_pairing(PairingSnapshot snapshot);

  mutable std::mutex lock_;
  bool runtime_ = true;
  std::vector<HostDevice> devices_;
  std::optional<PairingError> removal_failure_;
  PairingSnapshot pairing_;
  std::expected<vantorel_host::web_admin::devices::OpenedInvitation, PairingError> invitation_ =
      std::unexpected(PairingError::Internal);
  int waiting_ = 0;
  platform::runtime::Notify changed_;
};

}  // namespace web_admin_server_test
