#pragma once
// The account-linking state shared by the backend controller, the account-linking task and
// the administration: the state directory, the request whose code is being shown, and the
// last completed link that nobody has taken yet. Each part has its own mutex, held only to
// copy, take or replace its value.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "host_pairing/api.hpp"
#include "host_pairing/snapshot.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/host_pairing/host_pairing_challenge.hpp"

namespace mesh_vpn::host_pairing {

// The request being shown: the validated challenge, its code and when it stops being shown.
struct Pending {
  relay_lib::host_pairing::HostPairingChallenge challenge;
  std::string verification_code;
  platform::Instant deadline{};
};

// Tells the administration's listener that something it shows changed (the status state's
// notify_now).
using ChangeNotifier = std::function<void()>;

// How one pass of the conversation ended without an error: nothing to link, or the link.
using LinkOutcome = std::optional<config::VantorelHostConfig>;

// The longest a registration request may still have to live when it arrives.
inline constexpr std::uint64_t REGISTRATION_LIFETIME_MAX_SECONDS = 600;
// An answer with nothing to do that came back sooner is followed by a pause of this length
// from its request's start, so a service that does not hold requests is not polled in a
// tight loop.
inline constexpr platform::Duration IDLE_ANSWER_PAUSE = std::chrono::seconds(1);
inline constexpr platform::Duration ACKNOWLEDGE_FIRST_DELAY = std::chrono::seconds(1);
inline constexpr platform::Duration ACKNOWLEDGE_MAX_DELAY = std::chrono::seconds(30);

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
  // The two halves of store_linked, for the task that does work in between.
  void set_linked(config::VantorelHostConfig linked);
  void wake_linked();
  // Waits for a completed link and takes it.
  platform::runtime::Task<config::VantorelHostConfig> wait_linked();

  // One pass of the conversation with the service: collects a waiting registration request,
  // shows its code, waits for the owner's verification, confirms, saves the account binding
  // and acknowledges it. The references must outlive the task.
  platform::runtime::Task<VpnResult<LinkOutcome>> link_request(const api::Client& client,
                                                              const relay_lib::crypto::SigningKey& key,
                                                              const config::AppConfig& config,
                                                              const ChangeNotifier& notify);
  // The confirm request of a verified registration: the host id the service gave the host.
  static platform::runtime::Task<VpnResult<platform::uuid::Uuid>> confirm(const api::Client& client,
                                                                          const api::Signer& signer,
                                                                          const platform::uuid::Uuid& registration,
                                                                          const std::string& receipt);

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
