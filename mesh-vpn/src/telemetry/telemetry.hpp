#pragma once
// The status state: the one place where the engine publishes what the administration shows
// (the service's status code and message with the refusal of a failed run, the host
// identity, traffic counters, the account-link mark of the host report, the client role's
// Home DNS observation and internet access, and the account-linking control), and the
// change notifier that every part of the engine calls after it changed any of it. Each group
// has its own short readers-writer lock; no lock is held while the notifier runs. Counter
// updates notify at most once every 250 ms.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/dns_observation.hpp"
#include "mesh_vpn/home_types.hpp"
#include "platform/clock.hpp"
#include "platform/uuid.hpp"
#include "telemetry/home_client.hpp"

namespace mesh_vpn::host_pairing {
class HostPairingControl;
}

namespace mesh_vpn::telemetry {

enum class StatusCode : std::uint8_t { Stopped = 0, Preparing = 1, Running = 2, Stopping = 3, Failed = 4 };

inline constexpr platform::Duration NOTIFY_INTERVAL = std::chrono::milliseconds(250);

// What the status state needs of a client's Home authorization: whether it may still carry
// traffic, whether it reports DNS observations, and the two admission values the snapshot
// copies. The Home authorization implements it.
class HomeDnsAuthorization {
 public:
  virtual ~HomeDnsAuthorization() = default;
  // Nothing while the authorization may carry traffic; its error otherwise.
  virtual VpnResult<void> ensure_live() const = 0;
  virtual bool dns_observation_applicable() const = 0;
  virtual std::uint64_t admission_value() const = 0;
  virtual std::array<std::uint8_t, 16> admission_id() const = 0;
};

struct HomeDnsSnapshot {
  home::ObservationAge age;  // the reported age plus the time since adoption
  std::uint64_t sequence = 0;
  std::uint64_t query_ordinal = 0;
  home::HomeDnsObservedResult result;
  std::uint64_t admission_value = 0;
  std::array<std::uint8_t, 16> admission_id{};
};

struct BackendSnapshot {
  StatusCode state = StatusCode::Stopped;
  std::string message;
  std::optional<home::HomeRejectionReason> failure;
  std::uint64_t revision = 0;
  std::string identity;
  std::uint64_t connected_relays = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t file_frames_refused = 0;
  std::optional<platform::uuid::Uuid> unrecognised_host;
  std::uint64_t account_revision = 0;
  std::optional<HomeDnsSnapshot> home_dns;
};

class Telemetry {
  struct Private {};

 public:
  using Notifier = std::function<void()>;

  // The clock is the time base of the notification limit and of observation ages; it must
  // outlive the status state.
  static std::shared_ptr<Telemetry> create(const platform::Clock& clock);
  Telemetry(Private, const platform::Clock& clock);
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;
  ~Telemetry();

  // Replaces the status unless state, message and failure equal the stored ones; a change
  // raises the revision and notifies.
  void publish_status(StatusCode state, std::string message, std::optional<home::HomeRejectionReason> failure);
  void set_state(StatusCode state, std::string message);
  // State 4 with the error's text, and its refusal reason when it is a Home admission refusal.
  void set_failure(const VpnError& error);
  void set_public_key(std::string identity);
  void set_notifier(Notifier notifier);
  void notify_now() const;
  // After a counter update: notifies unless the last such notification (or the creation)
  // was less than 250 ms ago.
  void notify_rate_limited();
  void record_drop();
  // Stores the relay count; notifies at once when it changed.
  void set_connected_relays(std::uint64_t count);
  void set_unrecognised_host(std::optional<platform::uuid::Uuid> host_id);
  std::optional<platform::uuid::Uuid> unrecognised_host() const;

  VpnResult<void> bind_home_dns(std::shared_ptr<const HomeDnsAuthorization> authorization);
  // Whether the observation was adopted.
  VpnResult<bool> adopt_home_dns(const std::shared_ptr<const HomeDnsAuthorization>& authorization,
                                 const std::optional<home::HomeDnsObservation>& observation);

  home_client::HomeClientState& home_client() { return home_client_; }
  const std::shared_ptr<host_pairing::HostPairingControl>& pairing_control() const { return pairing_control_; }

  // Clears what belongs to one run: Home DNS, internet access, identity and counters.
  void reset();
  BackendSnapshot snapshot() const;

  // Counters the engine updates directly, each update followed by notify_rate_limited()
  // (the relay count through set_connected_relays).
  std::atomic<std::uint64_t> connected_relays{0};
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> file_frames_refused{0};

 private:
  struct HomeDnsState {
    std::shared_ptr<const HomeDnsAuthorization> authorization;
    std::optional<home::HomeDnsObservation> observation;
    platform::Instant adopted_at{};
  };

  const platform::Clock& clock_;
  const platform::Instant created_;
  const std::shared_ptr<host_pairing::HostPairingControl> pairing_control_;
  home_client::HomeClientState home_client_;

  mutable std::shared_mutex home_dns_lock_;
  std::optional<HomeDnsState> home_dns_;

  mutable std::shared_mutex status_lock_;
  StatusCode state_ = StatusCode::Stopped;
  std::string message_ = "Ready";
  std::optional<home::HomeRejectionReason> failure_;
  std::uint64_t revision_ = 0;

  mutable std::shared_mutex identity_lock_;
  std::string identity_;

  mutable std::shared_mutex account_lock_;
  std::optional<platform::uuid::Uuid> unrecognised_host_;
  std::uint64_t account_revision_ = 0;

  mutable std::shared_mutex notifier_lock_;
  std::shared_ptr<const Notifier> notifier_;
  std::atomic<std::uint64_t> last_notification_{0};  // microseconds since creation
  std::atomic<bool> notifier_installed_{false};
};

}  // namespace mesh_vpn::telemetry
