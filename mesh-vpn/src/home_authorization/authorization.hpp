#pragma once
// The authorization of one Home admission: whether the admitted device may still carry Home
// traffic, through which live mesh endpoint, and until when. Every Home gateway operation asks
// it before and while it acts (ensure_live, wait_live, a send guard) and stops when it is
// cancelled, expires or loses its endpoint: whenever it cannot be shown to be live, nothing
// goes on. It also keeps the bookkeeping of the device's strict Home DNS queries, the lease's
// Home mDNS scope and, on the client, the renewal attempt that waits for the host's answer.
//
// A host creates it inactive when it prepares an admission and activates it at the commit; a
// client creates it active. The lease that holds it refreshes it on renewal and cancels it
// when revoked; retirement drains it.
//
// Every instant comes from the clock given at creation, which must be the clock of the
// runtime whose timers the waits use (the runtime's own clock; virtual in tests).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "korvane_client_lib/live_payload.hpp"
#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/dns_observation.hpp"
#include "mesh_vpn/home/ids.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {
class HomeMdnsScope;  // built and read by Home mDNS; stored here once per lease
}

namespace mesh_vpn::home_authorization {

using AuthenticatedEndpoint = korvane_client_lib::live_payload::AuthenticatedEndpoint;
using BoundAuthenticatedEndpoint = korvane_client_lib::network::peer_sessions::BoundAuthenticatedEndpoint;
using HomeMdnsScope = userspace_gateway::home_mdns::HomeMdnsScope;

// Creation, activation, refresh and a new endpoint binding make it live this long.
inline constexpr platform::Duration AUTHORIZATION_LIFETIME = std::chrono::seconds(60);

// Two endpoint records are the same binding when their expiry and receive-session id agree.
bool same_binding(const AuthenticatedEndpoint& a, const AuthenticatedEndpoint& b);

// What an authorization asks of the mesh pool about the endpoints of received Home payloads.
// The mesh pool implements it; authorizations keep only a weak reference, so they stop
// validating once the pool is gone.
class HomeEndpointBinder {
 public:
  virtual ~HomeEndpointBinder() = default;
  // The endpoint bound to the peer's live receive session, or VpnError::Security "Home payload
  // has no matching live authenticated endpoint".
  virtual VpnResult<BoundAuthenticatedEndpoint> bind_home_endpoint(std::string_view peer,
                                                                   const AuthenticatedEndpoint& endpoint) const = 0;
  // Whether the binding is still the peer's live authenticated endpoint (the same Security
  // error otherwise).
  virtual VpnResult<void> validate_bound_home_endpoint(const BoundAuthenticatedEndpoint& bound) const = 0;
};

// The endpoint a received Home payload was bound to, and the pool that bound it.
struct ReceivedAuthorization {
  BoundAuthenticatedEndpoint bound;
  std::weak_ptr<const HomeEndpointBinder> pool;
};

// The transport of one observed Home DNS query.
enum class HomeDnsQueryTransport : std::uint8_t { Udp = 0, Tcp = 1 };

class HomeAuthorizationHandle;
class HomeSendGuard;
class HomeDnsQueryObservation;

// The shared record of one admission. Reached through handles; the waits read it directly.
class HomeAuthorization {
 public:
  HomeAuthorization(home::HomeAdmission admission, const AuthenticatedEndpoint& endpoint, bool active,
                    const platform::Clock& clock);
  HomeAuthorization(const HomeAuthorization&) = delete;
  HomeAuthorization& operator=(const HomeAuthorization&) = delete;

  const home::HomeAdmission& admission() const { return admission_; }
  const platform::runtime::CancellationToken& cancellation() const { return cancellation_; }
  const platform::runtime::Notify& changed() const { return changed_; }
  const platform::Clock& clock() const { return *clock_; }

  // The deadline of one pass of wait_live: HomeReadmissionRequired when the authorization is
  // not active or (with a received part) is bound to another endpoint; else its expiry, or the
  // received endpoint's expiry when that is earlier.
  VpnResult<platform::Instant> pass_deadline(const ReceivedAuthorization* received) const;
  // The same deadline without the checks (a pass's deadline check).
  platform::Instant deadline(const ReceivedAuthorization* received) const;

 private:
  friend class HomeAuthorizationHandle;
  friend class HomeDnsQueryObservation;

  struct State {
    AuthenticatedEndpoint endpoint;
    std::optional<home::HomeAttemptId> renewal_attempt;  // the client's unanswered renewal
  };

  struct LatestObservation {
    std::uint64_t sequence = 0;
    std::uint64_t ordinal = 0;
    HomeDnsQueryTransport transport = HomeDnsQueryTransport::Udp;
    home::HomeDnsObservedResult result;
    platform::Instant recorded_at;
  };

  struct DnsObservationState {
    std::uint64_t last_ordinal = 0;     // handed to the latest started query
    std::optional<LatestObservation> latest;
    std::uint64_t latest_ordinal = 0;   // the query whose result is `latest`
    std::uint64_t failure_horizon = 0;  // last_ordinal when the latest failure was recorded
    std::uint64_t sequence = 0;         // of the latest recorded result
    bool exhausted = false;             // a counter would have wrapped: for good
  };

  const home::HomeAdmission admission_;
  const platform::Clock* clock_;
  const platform::runtime::CancellationToken cancellation_;
  const platform::runtime::RwLock send_lock_;  // shared by Home sends, exclusive by drain
  const platform::runtime::Notify changed_;    // activate, bind_endpoint and a followed session only

  platform::Instant expires_at() const {
    return platform::Instant(platform::Duration(expires_at_.load(std::memory_order_acquire)));
  }
  // Under state_mutex_: the expiry is stored before the activation, so whoever sees the
  // authorization active also sees the expiry that came with it.
  void set_expires_at(platform::Instant at) { expires_at_.store(at.time_since_epoch().count(), std::memory_order_release); }

  // Lock order: dns_mutex_ may be held while state_mutex_ is taken, never the reverse.
  mutable std::mutex state_mutex_;
  State state_;
  // The liveness of plain handles is read without the lock: every Home packet asks it.
  // Written only under state_mutex_.
  std::atomic<bool> active_;
  std::atomic<platform::Duration::rep> expires_at_;
  mutable std::mutex dns_mutex_;
  DnsObservationState dns_;
  mutable std::mutex mdns_mutex_;
  std::shared_ptr<const HomeMdnsScope> mdns_scope_;  // set once
};

// A handle on an authorization, plain or as seen through one received endpoint. Copies share
// both parts; two handles designate the same authorization when they share the record.
class HomeAuthorizationHandle {
 public:
  // A new authorization bound to `endpoint`, live for AUTHORIZATION_LIFETIME once active.
  static HomeAuthorizationHandle create(home::HomeAdmission admission, const AuthenticatedEndpoint& endpoint,
                                        bool active, const platform::Clock& clock);

  const home::HomeAdmission& admission() const { return record_->admission(); }
  const HomeAuthorization& record() const { return *record_; }
  const ReceivedAuthorization* received() const { return received_.get(); }
  bool same_authorization(const HomeAuthorizationHandle& other) const { return record_ == other.record_; }

  // Success only while active, not cancelled, before the expiry and, through a received
  // endpoint, still bound to it and that endpoint still the peer's live one. Allocates
  // nothing unless it fails; a plain handle takes no lock.
  VpnResult<void> ensure_live() const { return ensure_live_at(record_->clock().now()); }
  // The same at `now`, read from the authorization's clock for this packet, so that one
  // reading serves every check of a packet.
  VpnResult<void> ensure_live_at(platform::Instant now) const;
  // Makes it active and live for another lifetime unless cancelled; wakes the waits.
  VpnResult<void> activate() const;
  // Live for another lifetime from now (it must be live); wakes nothing.
  VpnResult<void> refresh() const;
  VpnResult<platform::Instant> expires_at() const;
  VpnResult<platform::Instant> endpoint_expires_at() const;
  // Binds a new endpoint (one that has not expired) and makes it live for another lifetime;
  // handles through the previous endpoint stop being live. Wakes the waits.
  VpnResult<void> bind_endpoint(const AuthenticatedEndpoint& endpoint) const;
  // VpnError::Security "Home endpoint binding changed" unless `endpoint` is the bound one and
  // has not expired.
  VpnResult<void> validate_endpoint(const AuthenticatedEndpoint& endpoint) const;
  // This authorization as seen through the endpoint of a payload received from `peer`, which
  // the pool binds first.
  VpnResult<HomeAuthorizationHandle> for_received(const std::shared_ptr<const HomeEndpointBinder>& pool,
                                                  std::string_view peer,
                                                  const AuthenticatedEndpoint& endpoint) const;
  // As for_received, except that when the bound endpoint is no longer the peer's live one and
  // `endpoint` is (the peer's session was replaced, as peer sessions are every ten minutes),
  // the authorization first moves to `endpoint`, its expiry unchanged: the data of the new
  // session goes on without waiting for the next renewal to bind it.
  VpnResult<HomeAuthorizationHandle> for_received_following(const std::shared_ptr<const HomeEndpointBinder>& pool,
                                                            std::string_view peer,
                                                            const AuthenticatedEndpoint& endpoint) const;

  // Final: every wait on it ends, nothing can make it live again.
  void cancel() const { record_->cancellation_.cancel(); }
  bool is_cancelled() const { return record_->cancellation_.is_cancelled(); }
  // Cancels it, then waits until no Home send that began under it is still in flight.
  platform::runtime::Task<void> drain() const;
  // A shared hold of the send lock for one Home send (the guard's wait runs its steps).
  platform::runtime::Task<VpnResult<HomeSendGuard>> begin_send() const;

  // Runs `operation` while the authorization stays live (see live_wait.hpp).
  template <class T>
  platform::runtime::Task<VpnResult<T>> wait_live(platform::runtime::Task<VpnResult<T>> operation) const;

  // VpnError::State "Home multicast DNS scope was initialized twice" when one is set already
  // (the first stays).
  VpnResult<void> initialize_mdns_scope(std::shared_ptr<const HomeMdnsScope> scope) const;
  // The scope, or null when none was set.
  std::shared_ptr<const HomeMdnsScope> mdns_scope() const;

  // The client records the renewal request it sent, and matches the host's answers to it.
  void record_renewal_attempt(const home::HomeAttemptId& attempt_id) const;
  bool matches_renewal_attempt(const home::HomeAttemptId& attempt_id) const;

  // Starts observing one Home DNS query (not under the CurrentNetwork DNS policy).
  VpnResult<HomeDnsQueryObservation> begin_dns_observation(HomeDnsQueryTransport transport) const;
  // The latest recorded observation, aged from when it was recorded; none before any.
  VpnResult<std::optional<home::HomeDnsObservation>> dns_observation_snapshot() const;
  // Tests reach the ends of the 64-bit counters through this.
  void set_dns_counters_for_test(std::uint64_t last_ordinal, std::uint64_t sequence) const;

 private:
  friend class HomeDnsQueryObservation;
  HomeAuthorizationHandle(std::shared_ptr<HomeAuthorization> record,
                          std::shared_ptr<const ReceivedAuthorization> received) noexcept
      : record_(std::move(record)), received_(std::move(received)) {}

  // The coroutines own what they use: the task may outlive the handle it was made from.
  static platform::runtime::Task<void> drain_record(std::shared_ptr<HomeAuthorization> record);
  static platform::runtime::Task<VpnResult<HomeSendGuard>> begin_send_on(HomeAuthorizationHandle handle);
  // Moves the binding to `endpoint` when that replaced the bound one; whether it moved.
  bool follow_replacement(const std::shared_ptr<const HomeEndpointBinder>& pool, std::string_view peer,
                          const AuthenticatedEndpoint& endpoint) const;

  std::shared_ptr<HomeAuthorization> record_;
  std::shared_ptr<const ReceivedAuthorization> received_;
};

// One started Home DNS query. Dropping it without finish records nothing.
class HomeDnsQueryObservation {
 public:
  std::uint64_t ordinal() const { return ordinal_; }
  HomeDnsQueryTransport transport() const { return transport_; }
  // Records the query's result as the latest observation unless a newer query's result is
  // recorded, or it is a success of a query started before a recorded failure.
  VpnResult<void> finish(const home::HomeDnsObservedResult& result) &&;

 private:
  friend class HomeAuthorizationHandle;
  HomeDnsQueryObservation(HomeAuthorizationHandle handle, std::uint64_t ordinal, HomeDnsQueryTransport transport)
      : handle_(std::move(handle)), ordinal_(ordinal), transport_(transport) {}

  HomeAuthorizationHandle handle_;
  std::uint64_t ordinal_;
  HomeDnsQueryTransport transport_;
};

// One Home send's shared hold of the send lock, with the handle it was taken through;
// dropping it releases the hold.
class HomeSendGuard {
 public:
  const HomeAuthorizationHandle& handle() const { return handle_; }
  // Runs one step of the send while the authorization stays live, for at most 30 s (see
  // live_wait.hpp).
  template <class T>
  platform::runtime::Task<VpnResult<T>> wait(platform::runtime::Task<VpnResult<T>> operation) const;

 private:
  friend class HomeAuthorizationHandle;
  HomeSendGuard(HomeAuthorizationHandle handle, platform::runtime::RwLock::Hold hold)
      : handle_(std::move(handle)), hold_(std::move(hold)) {}

  HomeAuthorizationHandle handle_;
  platform::runtime::RwLock::Hold hold_;
};

}  // namespace mesh_vpn::home_authorization

#include "home_authorization/live_wait.hpp"
