/*
 * Implements the client address pool, the reservations that return addresses to it, and the
 * lock-free clock of a lease entry. An address is either owned by a reservation, whose destructor
 * puts it back, or handed to the lease table, which then has to release it. A lease's life rests
 * on one atomic, its last renewal time, with the largest value meaning revoked. Renewal and expiry
 * race on it by compare-exchange, so only one of them wins.
 */
#include "admission/leases.hpp"

#include <algorithm>

namespace mesh_vpn::admission {

namespace leases_detail {

constexpr std::uint8_t FIRST_CLIENT_OCTET = 2;
constexpr std::uint8_t LAST_CLIENT_OCTET = 254;

// The last octet of a client address of 10.77.0.0/24, or nothing.
std::optional<std::size_t> client_octet(platform::net::IpAddr address) {
  if (!address.is_v4()) return std::nullopt;
  const auto octets = address.v4_octets();
  if (octets[0] != 10 || octets[1] != 77 || octets[2] != 0) return std::nullopt;
  if (octets[3] < FIRST_CLIENT_OCTET || octets[3] > LAST_CLIENT_OCTET) return std::nullopt;
  return octets[3];
}

}  // namespace leases_detail

// --- addresses ---

AddressPool::AddressPool() {
  for (std::size_t octet = leases_detail::FIRST_CLIENT_OCTET; octet <= leases_detail::LAST_CLIENT_OCTET;
       ++octet) {
    free_.set(octet);
  }
}

std::optional<platform::net::IpAddr> AddressPool::take_lowest() {
  std::lock_guard lock(lock_);
  for (std::size_t octet = leases_detail::FIRST_CLIENT_OCTET; octet <= leases_detail::LAST_CLIENT_OCTET;
       ++octet) {
    if (free_.test(octet)) {
      free_.reset(octet);
      return platform::net::IpAddr::v4(10, 77, 0, static_cast<std::uint8_t>(octet));
    }
  }
  return std::nullopt;
}

void AddressPool::put(platform::net::IpAddr address) {
  const auto octet = leases_detail::client_octet(address);
  if (!octet) return;
  std::lock_guard lock(lock_);
  // Putting back a free address changes nothing, but putting back one still in use would let
  // take_lowest hand it out twice.
  free_.set(*octet);
}

std::size_t AddressPool::free_count() const {
  std::lock_guard lock(lock_);
  return free_.count();
}

void release_address(AddressPool& pool, platform::net::IpAddr address) {
  pool.put(address);
}

std::optional<AddressReservation> AddressReservation::allocate(const SharedAddressPool& pool) {
  auto address = pool->take_lowest();
  if (!address) return std::nullopt;
  return AddressReservation(pool, *address);
}

AddressReservation& AddressReservation::operator=(AddressReservation&& other) noexcept {
  if (this != &other) {
    // The address held so far goes back before it is overwritten. The source is left with a null
    // pool, so its destructor releases nothing.
    if (pool_) release_address(*pool_, address_);
    pool_ = std::move(other.pool_);
    address_ = other.address_;
  }
  return *this;
}

AddressReservation::~AddressReservation() {
  if (pool_) release_address(*pool_, address_);
}

platform::net::IpAddr AddressReservation::transfer_to_lease_maps() noexcept {
  // A null pool disarms the destructor; the address itself stays readable.
  pool_.reset();
  return address_;
}

// --- Home part ---

home::HomeConnectRequest HomeLease::request() const {
  std::lock_guard lock(request_lock_);
  return request_;
}

void HomeLease::set_request(home::HomeConnectRequest request) {
  std::lock_guard lock(request_lock_);
  // Swapping leaves the old request in the parameter, which is destroyed after the lock is
  // released.
  std::swap(request_, request);
}

bool HomeLease::sharing_hidden() const {
  std::lock_guard lock(request_lock_);
  return request_.sharing_hidden;
}

void HomeLease::raise_delivered_directory_revision(std::uint64_t revision) noexcept {
  std::uint64_t current = delivered_directory_revision_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the value only rises: if 7 and 6 race over 5, the result
  // is 7 in either order.
  while (current < revision &&
         !delivered_directory_revision_.compare_exchange_weak(current, revision, std::memory_order_acq_rel)) {
  }
}

// --- lease entry ---

const HomeAuthorizationHandle* LeaseEntry::authorization() const noexcept {
  return lease_.home ? &lease_.home->authorization() : nullptr;
}

bool LeaseEntry::alive(std::uint64_t renewal, std::uint64_t t) const noexcept {
  if (renewal == REVOKED_MS) return false;
  // A classic lease renewed at 10,000 is alive at 39,999 and expired at 40,000. A renewal later
  // than t gives 0 instead of an unsigned wrap that would look expired.
  const std::uint64_t since = t > renewal ? t - renewal : 0;
  return since < limit_ms();
}

bool LeaseEntry::is_active_at(std::uint64_t t) const noexcept {
  return alive(last_renewal_ms(), t);
}

bool LeaseEntry::remove_if_expired_at(std::uint64_t t) noexcept {
  std::uint64_t renewal = last_renewal_ms_.load(std::memory_order_acquire);
  while (true) {
    if (renewal == REVOKED_MS) return true;
    if (alive(renewal, t)) return false;
    // A renewal that lands first keeps the lease.
    if (last_renewal_ms_.compare_exchange_weak(renewal, REVOKED_MS, std::memory_order_acq_rel)) return true;
  }
}

void LeaseEntry::revoke() noexcept {
  // Cancelled before the release store, so a reader that sees the revoked marker knows cancel has
  // already been called.
  if (lease_.home) lease_.home->authorization().cancel();
  last_renewal_ms_.store(REVOKED_MS, std::memory_order_release);
}

bool LeaseEntry::renew_at(std::uint64_t t) noexcept {
  std::uint64_t renewal = last_renewal_ms_.load(std::memory_order_acquire);
  while (true) {
    if (!alive(renewal, t)) return false;
    if (renewal >= t) return true;
    // If a revocation lands first, the exchange fails and the next round sees the marker and
    // returns false, so a renewal cannot revive a revoked lease.
    if (last_renewal_ms_.compare_exchange_weak(renewal, t, std::memory_order_acq_rel)) return true;
  }
}

void LeaseEntry::set_last_renewal_ms(std::uint64_t t) noexcept {
  // A plain store without the checks of renew_at; it would overwrite the revoked marker as well.
  last_renewal_ms_.store(std::min(t, LEASE_CLOCK_MAX_MS), std::memory_order_release);
}

}  // namespace mesh_vpn::admission
