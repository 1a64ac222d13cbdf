#pragma once
// The account-linking state shared by the backend controller, the account-linking task and
// the administration: the state directory, the request whose code is being shown, and the
// last completed link that nobody has taken yet. Each part has its own mutex, held only to
// copy, take or replace its value.

#include <filesystem>
#include <mutex>
#include <optional>

#include "host_pairing/snapshot.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/host_pairing/host_pairing_challenge.hpp"

namespace mesh_vpn::host_pairing {

// The request being shown: the validated challenge, its code and when it stops being shown.
struct Pending {
  relay_lib::host_pairing::HostPairingChallenge challenge;
  std::string verification_code;
  platform::Instant deadline{};
};

class HostPairingControl {
 public:
  explicit HostPairingControl(const platform::Clock& clock) : clock_(clock) {}

  // "pairing state directory must be absolute" for a relative path, which changes nothing.
  VpnResult<void> configure(const std::filesystem::path& directory);
  std::optional<std::filesystem::path> directory() const;

  // The pending request while the clock is before its deadline.
  std::optional<HostPairingSnapshot> snapshot() const;
  void publish_pending(Pending pending);
  void clear_pending();

  // Stores a completed link, replacing one nobody took, and wakes the waiters.
  void store_linked(config::VantorelHostConfig linked);
  // Waits for a completed link and takes it.
  platform::runtime::Task<config::VantorelHostConfig> wait_linked();

 private:
  const platform::Clock& clock_;
  platform::runtime::Notify changed_;
  mutable std::mutex directory_lock_;
  std::optional<std::filesystem::path> directory_;
  mutable std::mutex pending_lock_;
  std::optional<Pending> pending_;
  mutable std::mutex linked_lock_;
  std::optional<config::VantorelHostConfig> linked_;
};

}  // namespace mesh_vpn::host_pairing
