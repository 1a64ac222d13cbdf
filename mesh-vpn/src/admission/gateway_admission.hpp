#pragma once
// The admission state of one run of the VPN service in the gateway role: the address pool,
// the lease table and its clock, the lease-change signals, the allowed-device controller,
// the Home access password and the Home admission state. The service assembles it once and
// shares it with the packet pumps, the admission lanes, the user-space gateway, the Home host
// runtime and the administration.
//
// Every packet asks authorize_forwarding. While nothing writes the lease table that question
// is answered synchronously, without allocating; otherwise it waits for the writer.
//
// Lock order: allowed-device controller, then lease table, then address pool. No lock is
// held across a wait for anything but another of these locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "admission/leases.hpp"
#include "admission/password_access/home_password_access.hpp"
#include "admission/ready_or.hpp"
#include "admission/refusal_log.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home_types.hpp"
#include "platform/clock.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/access_control/access_controller.hpp"

namespace mesh_vpn::pairing {
class PairingHost;
}

namespace mesh_vpn::admission {

using password_access::HomePasswordAccess;
using relay_lib::access_control::AccessController;

enum class ForwardingDecision : std::uint8_t {
  Allowed,
  Expired,        // no longer the client's current live lease
  NotAuthorized,  // may not exchange traffic with that kind of remote end
};

// The sharing watch: its counter goes up whenever the Home sharing view may have changed.
class HomeSharingSignals {
 public:
  HomeSharingSignals();  // counter 0, no receiver yet

  void bump() {
    sender_.send_modify([](std::uint64_t& counter) { ++counter; });
  }
  std::uint64_t counter() const { return sender_.borrow(); }
  platform::runtime::watch::Receiver<std::uint64_t> subscribe() const { return sender_.subscribe(); }

 private:
  platform::runtime::watch::Sender<std::uint64_t> sender_;
};

// One identity's Home admission gate: a lock with one holder, and the number of admissions
// of the identity that are registered with it.
struct TransactionGate {
  platform::runtime::Semaphore lock{1};
  std::size_t count = 0;
};

struct TransactionMap {
  std::mutex lock;
  std::unordered_map<std::string, TransactionGate, platform::SeededHash, std::equal_to<>> gates;
};

struct HomeAdmissionState {
  HomeAdmissionState(std::optional<std::string> name, std::optional<home::HostHomePolicy> policy)
      : display_name(std::move(name)), host_policy(std::move(policy)) {}

  std::optional<std::string> display_name;
  std::shared_ptr<TransactionMap> transactions = std::make_shared<TransactionMap>();
  HomeSharingSignals sharing;
  platform::runtime::RwLocked<std::optional<home::HostHomePolicy>> host_policy;
  platform::runtime::RwLocked<std::shared_ptr<const std::vector<platform::net::SocketAddr>>> fallback_resolvers{
      std::make_shared<const std::vector<platform::net::SocketAddr>>()};
  // The home resolver that answers over UDP but not over TCP, once the preflight found one.
  platform::runtime::RwLocked<std::optional<platform::net::SocketAddr>> resolver_transport;
};

// A Home lease as the sharing link sees it.
struct SharingLease {
  std::shared_ptr<const std::string> identity;
  std::shared_ptr<HomeLease> home;
  bool hidden = false;  // the device asked to be hidden in the Home sharing directory

  // Nothing for a classic lease.
  static std::optional<SharingLease> current(const LeaseEntry& entry);
};

class GatewayAdmission {
  struct DecisionWait {
    const GatewayAdmission* admission;
    const ClientLeaseHandle* lease;
    bool internet;
    platform::runtime::Task<ForwardingDecision> operator()() const;
  };
  struct AuthorizationWait {
    const GatewayAdmission* admission;
    const ClientLeaseHandle* lease;
    bool internet;
    platform::runtime::Task<VpnResult<void>> operator()() const;
  };

 public:
  using DecisionAwait = ReadyOr<ForwardingDecision, DecisionWait>;
  using AuthorizationAwait = ReadyOr<VpnResult<void>, AuthorizationWait>;

  // Cannot fail. `plain_gateway`: the configuration's mode is "gateway" with no home_client,
  // no home_host and no vantorel section (the caller decides). The clock must outlive the
  // state; lease times count from now on it.
  static std::shared_ptr<GatewayAdmission> assemble(const config::AppConfig& config, bool plain_gateway,
                                                    std::shared_ptr<pairing::PairingHost> pairing,
                                                    std::shared_ptr<HomePasswordAccess> password_access,
                                                    const platform::Clock& clock = platform::system_clock());
  GatewayAdmission(const GatewayAdmission&) = delete;
  GatewayAdmission& operator=(const GatewayAdmission&) = delete;

  // The lease clock.
  std::uint64_t now_milliseconds() const;
  // Wakes the Home forwarder retirement task (one waiter, or one stored permit), then moves
  // the sharing watch and the lease-version watch on. Every change of the lease table ends
  // with it.
  void notify_lease_change();
  // After Home admission accepted a renewal of `home` and stored the renewing request: asks
  // for the directory again when the device reports an older revision than it was sent,
  // otherwise signals sharing only when the hidden flag changed.
  void observe_sharing_renewal(HomeLease& home, std::string_view identity, bool previous_hidden,
                               std::uint64_t directory_revision, bool hidden);

  // --- lookups; an expired lease they find is removed and reported as absent ---

  // The identity's live current lease, or null.
  platform::runtime::Task<ClientLeaseHandle> by_identity(std::string identity);
  // The live lease that owns the tunnel address, or null.
  platform::runtime::Task<ClientLeaseHandle> by_ip(platform::net::IpAddr address);
  // Removes the entry when it is revoked or still expired at t, and signals.
  platform::runtime::Task<void> remove_expired_entry(ClientLeaseHandle entry, std::uint64_t t);
  // Renews the lease (and its Home authorization), or fails with VpnError::Security "client
  // lease has expired" when it is no longer its identity's live current lease.
  platform::runtime::Task<VpnResult<void>> refresh_if_current(ClientLeaseHandle lease);
  platform::runtime::Task<std::optional<SharingLease>> sharing_lease(std::string identity);

  // --- the owner's settings ---

  // Removes every current Home lease admitted with the access password; called after the
  // password verifier was replaced.
  platform::runtime::Task<void> revoke_password_leases();
  // Replaces the allowed-device controller and ends the leases the new list no longer
  // allows (never a Home lease admitted with the access password). Turning enforcement off
  // fails with VpnError::Security "Device allowlist cannot be disabled" unless this is a
  // plain gateway with an access password; a list that does not normalize fails with its
  // error. A failure changes nothing.
  platform::runtime::Task<VpnResult<void>> update_whitelist(bool enforce,
                                                            std::vector<std::string> identities);

  // --- forwarding ---

  // Await these within the expression that makes them: they refer to `lease`.
  DecisionAwait forwarding_decision(const ClientLeaseHandle& lease, bool internet) const;
  // Success for Allowed; VpnError::Security "client lease has expired" for Expired and
  // "client is not authorized for Vantorel forwarding" for NotAuthorized.
  AuthorizationAwait authorize_forwarding(const ClientLeaseHandle& lease, bool internet) const;
  // The decision now, or nothing while a writer holds the lease table or waits for it.
  std::optional<ForwardingDecision> try_forwarding_decision(const LeaseEntry& lease, bool internet) const;
  // The live lease of the tunnel address when its decision is Allowed, else null.
  platform::runtime::Task<ClientLeaseHandle> by_ip_for_forwarding(platform::net::IpAddr address,
                                                                  bool internet);
  home::HomeInternetAccess home_internet_access() const;
  bool password_access_active() const { return password_access_->configured(); }

  // --- Home forwarder retirement ---

  // Completes when a retired Home lease waits, at the next lease deadline, or at the next
  // lease change (one signalled while nobody waited counts).
  platform::runtime::Task<void> wait_home_retirement();
  // Prunes the expired leases, then gives the retired Home leases.
  platform::runtime::Task<std::vector<ClientLeaseHandle>> retired_home_leases();
  // Forgets a retired lease whose forwarder is gone; another lease retired under the same
  // session id stays.
  platform::runtime::Task<void> finish_home_retirement(ClientLeaseHandle lease);

  // --- state the admission paths work on ---

  platform::runtime::RwLocked<LeaseMaps>& leases() noexcept { return leases_; }
  platform::runtime::RwLocked<std::shared_ptr<const AccessController>>& access_controller() noexcept {
    return access_controller_;
  }
  HomeAdmissionState& home() noexcept { return home_; }
  const SharedAddressPool& address_pool() const noexcept { return address_pool_; }
  std::uint64_t next_lease_sequence() noexcept {
    return lease_sequence_.fetch_add(1, std::memory_order_relaxed);
  }
  HomeRefusalLog& refusals() noexcept { return refusals_; }
  const std::shared_ptr<pairing::PairingHost>& pairing() const noexcept { return pairing_; }
  const std::shared_ptr<HomePasswordAccess>& password_access() const noexcept { return password_access_; }
  bool plain_gateway() const noexcept { return plain_gateway_; }
  config::HostAccessMode host_access() const noexcept { return host_access_; }
  // The Home forwarder retirement task waits on this; a change signalled while nobody
  // waited is kept as one permit.
  platform::runtime::Notified lease_changed() const { return lease_changed_.notified(); }
  platform::runtime::watch::Receiver<std::uint64_t> lease_versions() const {
    return lease_versions_.subscribe();
  }

 private:
  GatewayAdmission(const config::AppConfig& config, bool plain_gateway,
                   std::shared_ptr<pairing::PairingHost> pairing,
                   std::shared_ptr<HomePasswordAccess> password_access, const platform::Clock& clock);

  // The entry when it is alive now; an expired one is removed and reported as null.
  platform::runtime::Task<ClientLeaseHandle> live_or_removed(ClientLeaseHandle entry);
  // The decision once the lease is known to be its identity's current one.
  ForwardingDecision decide_current(const LeaseEntry& lease) const;
  platform::runtime::Task<ForwardingDecision> wait_forwarding_decision(ClientLeaseHandle lease,
                                                                       bool internet) const;
  platform::runtime::Task<VpnResult<void>> wait_authorization(ClientLeaseHandle lease, bool internet) const;

  HomeAdmissionState home_;
  const platform::Clock* clock_;
  platform::Instant epoch_;
  std::shared_ptr<pairing::PairingHost> pairing_;
  std::shared_ptr<HomePasswordAccess> password_access_;
  SharedAddressPool address_pool_ = std::make_shared<AddressPool>();
  platform::runtime::watch::Sender<std::uint64_t> lease_versions_;
  platform::runtime::Notify lease_changed_;
  platform::runtime::RwLocked<std::shared_ptr<const AccessController>> access_controller_;
  platform::runtime::RwLocked<LeaseMaps> leases_;
  std::atomic<std::uint64_t> lease_sequence_{0};
  HomeRefusalLog refusals_;
  bool plain_gateway_;
  config::HostAccessMode host_access_;
};

// The forwarding refusals' texts.
inline constexpr std::string_view LEASE_EXPIRED_TEXT = "client lease has expired";
inline constexpr std::string_view NOT_AUTHORIZED_TEXT = "client is not authorized for Vantorel forwarding";

}  // namespace mesh_vpn::admission
