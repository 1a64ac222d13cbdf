/*
 * Keeps the lease table's indexes in step: current lease by identity, owner by tunnel address, and
 * a queue ordered by deadline. Inserting a lease overwrites the identity and address slots, while
 * a replaced lease stays queued until pruning reaches it. Renewals touch only the entry, so a
 * queue key can lag behind the real deadline, and pruning checks the entry itself before removing
 * it. Removed Home leases move to the retired sessions.
 */
#include "admission/leases.hpp"

#include <cassert>

namespace mesh_vpn::admission {

namespace lease_maps_detail {

// Clamps instead of wrapping, since a wrapped deadline would be small and sort to the front of the
// queue.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool admitted_for_internet(const LeaseEntry& entry) {
  const auto authorization = entry.authorization();
  return authorization && authorization->admission().policy.mode == home::HomeConnectionMode::HomeInternet;
}

}  // namespace lease_maps_detail

void LeaseMaps::unschedule(LeaseEntry& entry) {
  // The stored key is the exact deadline the entry was queued under; recomputing it from the last
  // renewal could miss the element after a renewal.
  const std::uint64_t old_key = entry.expiry_key_ms_.exchange(NOT_SCHEDULED_MS, std::memory_order_acq_rel);
  if (old_key != NOT_SCHEDULED_MS) expiry_queue_.erase({old_key, entry.sequence()});
}

void LeaseMaps::schedule_expiry(const ClientLeaseHandle& entry) {
  const std::uint64_t renewal = entry->last_renewal_ms();
  if (renewal == REVOKED_MS) return;
  // A Home lease last renewed at 5,000 is queued at 65,000, a classic one at 35,000. The sequence
  // in the key keeps leases with equal deadlines apart.
  const std::uint64_t deadline = lease_maps_detail::saturating_add(renewal, entry->limit_ms());
  const std::uint64_t old_key = entry->expiry_key_ms_.exchange(deadline, std::memory_order_acq_rel);
  if (old_key != NOT_SCHEDULED_MS) expiry_queue_.erase({old_key, entry->sequence()});
  expiry_queue_.insert_or_assign({deadline, entry->sequence()}, entry);
}

void LeaseMaps::insert_current(const ClientLeaseHandle& entry) {
  const std::string& identity = entry->identity();
  if (entry->is_home()) {
    home_identities_.insert(identity);
    if (lease_maps_detail::admitted_for_internet(*entry)) internet_identities_.insert(identity);
  }
  by_address_.insert_or_assign(entry->lease().tunnel_ipv4, entry);
  by_address_.insert_or_assign(entry->lease().tunnel_ipv6, entry);
  schedule_expiry(entry);
  if (entry->admitted_with_password()) password_identities_.insert(identity);
  if (auto [slot, inserted] = by_identity_.try_emplace(identity, entry); !inserted) {
    slot->second->current_.store(false, std::memory_order_relaxed);
    slot->second = entry;
  }
  // Set last: if the entry was already the mapped one, the branch above has just cleared its flag.
  entry->current_.store(true, std::memory_order_relaxed);
}

bool LeaseMaps::prune_expired(std::uint64_t t) {
  bool removed = false;
  while (!expiry_queue_.empty() && expiry_queue_.begin()->first.first <= t) {
    ClientLeaseHandle entry = std::move(expiry_queue_.begin()->second);
    expiry_queue_.erase(expiry_queue_.begin());
    entry->expiry_key_ms_.store(NOT_SCHEDULED_MS, std::memory_order_release);
    if (!entry->remove_if_expired_at(t)) {
      // A live lease is less than its limit past its renewal, so the new deadline lies after t and
      // the loop does not meet it again. At t = 65,000, a Home lease renewed at 30,000 goes back
      // at 90,000.
      schedule_expiry(entry);  // renewed since it was queued
    } else {
      remove_entry(entry);
      removed = true;
    }
  }
  return removed;
}

std::optional<std::uint64_t> LeaseMaps::next_expiry_milliseconds() const {
  if (expiry_queue_.empty()) return std::nullopt;
  return expiry_queue_.begin()->first.first;
}

void LeaseMaps::retire_all_home() {
  // The set is moved out first because remove_entry erases from home_identities_, which would
  // invalidate the iteration.
  IdentitySet home = std::exchange(home_identities_, IdentitySet());
  for (const std::string& identity : home) {
    if (auto found = by_identity_.find(identity); found != by_identity_.end()) {
      const ClientLeaseHandle entry = found->second;
      remove_entry(entry);
    }
  }
}

void LeaseMaps::remove_entry(ClientLeaseHandle entry) {
  unschedule(*entry);
  if (entry->is_home()) {
    if (const auto authorization = entry->authorization()) {
      authorization->cancel();
      // This handle keeps the Home part alive, and with it the address reservation, so the address
      // cannot be handed out again while retirement is pending.
      retired_sessions_.insert_or_assign(authorization->admission().session_id, entry);
    }
  }
  const std::string& identity = entry->identity();
  // Compares handles, not identities: a replaced lease that expires later must not take out its
  // successor. The address maps are checked the same way.
  if (auto found = by_identity_.find(identity); found != by_identity_.end() && found->second == entry) {
    entry->current_.store(false, std::memory_order_relaxed);
    by_identity_.erase(found);
    password_identities_.erase(identity);
    home_identities_.erase(identity);
    internet_identities_.erase(identity);
  }
  const platform::net::IpAddr ipv4 = entry->lease().tunnel_ipv4;
  if (auto found = by_address_.find(ipv4); found != by_address_.end() && found->second == entry) {
    by_address_.erase(found);
    // A Home lease's address returns when its Home part goes.
    if (!entry->is_home()) release_address(*address_pool_, ipv4);
  }
  if (auto found = by_address_.find(entry->lease().tunnel_ipv6);
      found != by_address_.end() && found->second == entry) {
    by_address_.erase(found);
  }
}

const ClientLeaseHandle* LeaseMaps::current(std::string_view identity) const {
  const auto found = by_identity_.find(identity);
  return found == by_identity_.end() ? nullptr : &found->second;
}

bool LeaseMaps::is_current(const LeaseEntry& entry) const {
  const bool current = entry.current_.load(std::memory_order_relaxed);
  // Debug builds check the flag against the map, so callers need the table's lock for this read.
  assert(current == [&] {
    const auto found = by_identity_.find(entry.identity());
    return found != by_identity_.end() && found->second.get() == &entry;
  }());
  return current;
}

const ClientLeaseHandle* LeaseMaps::owner(platform::net::IpAddr address) const {
  const auto found = by_address_.find(address);
  return found == by_address_.end() ? nullptr : &found->second;
}

}  // namespace mesh_vpn::admission
