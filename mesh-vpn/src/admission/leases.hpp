#pragma once
// Client leases: the right of one identity to send and receive through the gateway under a
// pair of tunnel addresses, as long as it renews (a Home lease within 60 s, a classic one
// within 30 s). The lease table finds each lease by identity and by tunnel address, and an
// expiry queue finds the leases that are due; the address pool hands out 10.77.0.2 to
// 10.77.0.254, lowest first.
//
// Times are lease-clock milliseconds: unsigned 64-bit milliseconds since the admission state
// was made, saturating one below the largest value, which marks a revoked lease.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "admission/password_access/home_password_access.hpp"
#include "home_authorization/authorization.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/ids.hpp"
#include "platform/net/ip.hpp"
#include "platform/seeded_hash.hpp"

namespace mesh_vpn::admission {

using password_access::PasswordCredential;
using home_authorization::HomeAuthorizationHandle;

inline constexpr std::uint64_t REVOKED_MS = UINT64_MAX;
inline constexpr std::uint64_t NOT_SCHEDULED_MS = UINT64_MAX;
// The largest lease-clock reading.
inline constexpr std::uint64_t LEASE_CLOCK_MAX_MS = UINT64_MAX - 1;
inline constexpr std::uint64_t HOME_LEASE_LIMIT_MS = 60'000;
inline constexpr std::uint64_t CLASSIC_LEASE_LIMIT_MS = 30'000;

inline constexpr platform::net::IpAddr GATEWAY_TUNNEL_IPV4 = platform::net::IpAddr::v4(10, 77, 0, 1);
inline constexpr std::size_t CLIENT_ADDRESS_COUNT = 253;

// The free client addresses of the gateway network, under a plain lock.
class AddressPool {
 public:
  AddressPool();  // 10.77.0.2 to 10.77.0.254, all free
  AddressPool(const AddressPool&) = delete;
  AddressPool& operator=(const AddressPool&) = delete;

  std::optional<platform::net::IpAddr> take_lowest();
  // Puts a client address back; any other address is not the pool's and is ignored.
  void put(platform::net::IpAddr address);
  std::size_t free_count() const;

 private:
  mutable std::mutex lock_;
  std::bitset<256> free_;  // by the address's last octet
};

using SharedAddressPool = std::shared_ptr<AddressPool>;

void release_address(AddressPool& pool, platform::net::IpAddr address);

// One address taken from the pool; it goes back when the reservation is dropped.
class AddressReservation {
 public:
  // The lowest free address, or nothing when the pool is empty.
  static std::optional<AddressReservation> allocate(const SharedAddressPool& pool);

  AddressReservation(AddressReservation&& other) noexcept
      : pool_(std::move(other.pool_)), address_(other.address_) {}
  AddressReservation& operator=(AddressReservation&& other) noexcept;
  ~AddressReservation();

  platform::net::IpAddr address() const noexcept { return address_; }
  // Gives the reservation up without returning the address: the lease table now owns it and
  // returns it when the classic lease's IPv4 entry is removed.
  platform::net::IpAddr transfer_to_lease_maps() noexcept;

 private:
  AddressReservation(SharedAddressPool pool, platform::net::IpAddr address) noexcept
      : pool_(std::move(pool)), address_(address) {}

  SharedAddressPool pool_;
  platform::net::IpAddr address_;
};

// The Home part of a lease.
class HomeLease {
 public:
  HomeLease(std::optional<PasswordCredential> credential, HomeAuthorizationHandle authorization,
            home::HomeConnectRequest request, AddressReservation address)
      : credential_(std::move(credential)),
        authorization_(std::move(authorization)),
        admitted_request_(request),
        request_(std::move(request)),
        address_(std::move(address)) {}
  HomeLease(const HomeLease&) = delete;
  HomeLease& operator=(const HomeLease&) = delete;

  // Present when the lease was admitted with the access password.
  const std::optional<PasswordCredential>& credential() const noexcept { return credential_; }
  const HomeAuthorizationHandle& authorization() const noexcept { return authorization_; }
  platform::net::IpAddr address() const noexcept { return address_.address(); }

  // The request that created the lease.
  const home::HomeConnectRequest& admitted_request() const noexcept { return admitted_request_; }
  // The device's latest accepted request.
  home::HomeConnectRequest request() const;
  void set_request(home::HomeConnectRequest request);
  bool sharing_hidden() const;

  // The highest Home directory revision delivered to the device.
  std::uint64_t delivered_directory_revision() const noexcept {
    return delivered_directory_revision_.load(std::memory_order_acquire);
  }
  void raise_delivered_directory_revision(std::uint64_t revision) noexcept;
  // The device must be sent the directory again.
  void mark_directory_resend() noexcept { directory_resend_.store(true, std::memory_order_release); }
  bool take_directory_resend() noexcept {
    return directory_resend_.exchange(false, std::memory_order_acq_rel);
  }

 private:
  std::optional<PasswordCredential> credential_;
  HomeAuthorizationHandle authorization_;
  const home::HomeConnectRequest admitted_request_;
  mutable std::mutex request_lock_;
  home::HomeConnectRequest request_;
  std::atomic<std::uint64_t> delivered_directory_revision_{0};
  std::atomic<bool> directory_resend_{false};
  AddressReservation address_;
};

// What was granted. Copies share the identity, the routes and the Home part.
struct ClientLease {
  // Set when a classic lease was admitted with the access password; a Home lease keeps its
  // credential in its Home part.
  std::optional<PasswordCredential> credential;
  std::shared_ptr<const std::string> identity;
  std::shared_ptr<const std::vector<platform::net::IpNet>> routes;
  std::shared_ptr<HomeLease> home;  // present exactly for Home leases
  platform::net::IpAddr tunnel_ipv6;
  platform::net::IpAddr tunnel_ipv4;
};

class LeaseEntry {
 public:
  // Renewed at admission and not scheduled.
  LeaseEntry(ClientLease lease, std::uint64_t sequence, std::uint64_t admitted_at_ms)
      : lease_(std::move(lease)),
        sequence_(sequence),
        admitted_at_ms_(admitted_at_ms),
        last_renewal_ms_(admitted_at_ms) {}
  LeaseEntry(const LeaseEntry&) = delete;
  LeaseEntry& operator=(const LeaseEntry&) = delete;

  const ClientLease& lease() const noexcept { return lease_; }
  const std::string& identity() const noexcept { return *lease_.identity; }
  bool is_home() const noexcept { return lease_.home != nullptr; }
  // A Home lease admitted with the access password.
  bool admitted_with_password() const noexcept { return lease_.home && lease_.home->credential(); }
  std::uint64_t sequence() const noexcept { return sequence_; }
  std::uint64_t admitted_at_ms() const noexcept { return admitted_at_ms_; }
  std::uint64_t last_renewal_ms() const noexcept { return last_renewal_ms_.load(std::memory_order_acquire); }
  std::uint64_t expiry_key_ms() const noexcept { return expiry_key_ms_.load(std::memory_order_acquire); }
  // How long the lease lives without a renewal.
  std::uint64_t limit_ms() const noexcept { return is_home() ? HOME_LEASE_LIMIT_MS : CLASSIC_LEASE_LIMIT_MS; }
  // The lease's Home authorization, or null for a classic lease.
  const HomeAuthorizationHandle* authorization() const noexcept;

  // Alive at t: not revoked, and less than the limit since the last renewal (a renewal
  // later than t counts as t).
  bool is_active_at(std::uint64_t t) const noexcept;
  // True when the lease is revoked, or was expired at t and this call marked it revoked.
  bool remove_if_expired_at(std::uint64_t t) noexcept;
  // Cancels a Home lease's authorization, then marks the lease revoked.
  void revoke() noexcept;
  // Renews at t unless the lease is revoked or not alive at t; never moves the renewal back.
  bool renew_at(std::uint64_t t) noexcept;
  // Sets the last renewal outright (the commit of a new lease), below the revoked marker.
  void set_last_renewal_ms(std::uint64_t t) noexcept;

 private:
  friend class LeaseMaps;

  bool alive(std::uint64_t renewal, std::uint64_t t) const noexcept;

  ClientLease lease_;
  std::uint64_t sequence_;
  std::uint64_t admitted_at_ms_;
  std::atomic<std::uint64_t> last_renewal_ms_;
  std::atomic<std::uint64_t> expiry_key_ms_{NOT_SCHEDULED_MS};
  // by_identity maps the identity to this entry: the packet path's question answered
  // without hashing the identity. Changed only under the table's write lock.
  std::atomic<bool> current_{false};
};

// A shared handle of one lease entry, as the packet paths hold it.
using ClientLeaseHandle = std::shared_ptr<LeaseEntry>;

// Hashes an address with a key of this table's own.
struct LeaseAddressHash {
  std::size_t operator()(const platform::net::IpAddr& address) const noexcept {
    return hash(platform::ByteView(address.bytes().data(), address.bytes().size()));
  }
  platform::SeededHash hash;
};

// The lease table. Its operations do not signal: whoever changes it calls
// GatewayAdmission::notify_lease_change afterwards, and holds the table's write lock.
class LeaseMaps {
 public:
  using IdentityMap =
      std::unordered_map<std::string, ClientLeaseHandle, platform::SeededHash, std::equal_to<>>;
  using IdentitySet = std::unordered_set<std::string, platform::SeededHash, std::equal_to<>>;
  using AddressMap = std::unordered_map<platform::net::IpAddr, ClientLeaseHandle, LeaseAddressHash>;
  using ExpiryQueue =
      std::map<std::pair<std::uint64_t, std::uint64_t>, ClientLeaseHandle>;  // (deadline, sequence)

  explicit LeaseMaps(SharedAddressPool pool) : address_pool_(std::move(pool)) {}

  // Makes the entry its identity's current lease and the owner of its tunnel addresses, and
  // schedules it. A replaced lease of the identity is not revoked: its own queue element
  // removes it later.
  void insert_current(const ClientLeaseHandle& entry);
  // Queues the entry under its deadline (last renewal + limit), unless it is revoked.
  void schedule_expiry(const ClientLeaseHandle& entry);
  // Takes out every due queue element: renewed leases are queued again at their new
  // deadline, the others are removed. True when at least one lease was removed.
  bool prune_expired(std::uint64_t t);
  std::optional<std::uint64_t> next_expiry_milliseconds() const;
  // Removes every current Home lease.
  void retire_all_home();
  // Takes the entry out of the queue and out of every map that still points at it; a Home
  // lease's authorization is cancelled and the lease waits in retired_sessions, a classic
  // lease's IPv4 address returns to the pool.
  void remove_entry(ClientLeaseHandle entry);  // by value: it may be a handle the maps hold

  // The identity's current lease, or null.
  const ClientLeaseHandle* current(std::string_view identity) const;
  // Whether the entry itself is its identity's current lease (the same entry, not an equal one).
  bool is_current(const LeaseEntry& entry) const;
  // The lease that owns the tunnel address (an IPv4 key matches only an IPv4 address), or null.
  const ClientLeaseHandle* owner(platform::net::IpAddr address) const;

  const IdentityMap& by_identity() const noexcept { return by_identity_; }
  const IdentitySet& password_identities() const noexcept { return password_identities_; }
  const IdentitySet& home_identities() const noexcept { return home_identities_; }
  const IdentitySet& internet_identities() const noexcept { return internet_identities_; }
  const AddressMap& by_address() const noexcept { return by_address_; }
  const ExpiryQueue& expiry_queue() const noexcept { return expiry_queue_; }
  // Home leases taken out of the table whose forwarders are still to be retired.
  std::map<home::HomeSessionId, ClientLeaseHandle>& retired_sessions() noexcept { return retired_sessions_; }
  const std::map<home::HomeSessionId, ClientLeaseHandle>& retired_sessions() const noexcept {
    return retired_sessions_;
  }

 private:
  void unschedule(LeaseEntry& entry);

  IdentityMap by_identity_;
  IdentitySet password_identities_;
  IdentitySet home_identities_;
  IdentitySet internet_identities_;
  AddressMap by_address_;
  std::map<home::HomeSessionId, ClientLeaseHandle> retired_sessions_;
  SharedAddressPool address_pool_;
  ExpiryQueue expiry_queue_;
};

}  // namespace mesh_vpn::admission
