/*
 * Tracks whether a Home authorization may still be used, through handles that share one record. A
 * handle from `create` depends on the record alone, while one from `for_received` also carries a
 * pool binding that must keep matching the record's endpoint. A record created inactive fails the
 * live checks until `activate` is called. `state_mutex_` guards the endpoint and renewal attempt,
 * and `changed_` is notified after the lock is released when activation or the endpoint changes.
 */
#include "home_authorization/authorization.hpp"

#include <utility>

namespace mesh_vpn::home_authorization {

namespace authorization_detail {

VpnError readmission_required() { return VpnError::home_readmission_required(); }

// now + the lifetime; a clock near its end saturates rather than wraps.
platform::Instant lifetime_from(platform::Instant now) {
  // Comparing against the remaining room avoids computing an overflowing sum: with 5 ticks left
  // before the maximum and a lifetime of 10, 10 > 5 selects the maximum.
  return AUTHORIZATION_LIFETIME > platform::Instant::max() - now ? platform::Instant::max()
                                                                 : now + AUTHORIZATION_LIFETIME;
}

}  // namespace authorization_detail

// Session and expiry must both agree, so the same session with a new expiry counts as a different
// binding.
bool same_binding(const AuthenticatedEndpoint& a, const AuthenticatedEndpoint& b) {
  return a.expires_at == b.expires_at && a.session_id == b.session_id;
}

// The clock is kept by pointer and must outlive the record. The lifetime starts running here even
// for an inactive record; `activate` restarts it.
HomeAuthorization::HomeAuthorization(home::HomeAdmission admission, const AuthenticatedEndpoint& endpoint,
                                     bool active, const platform::Clock& clock)
    : admission_(std::move(admission)),
      clock_(&clock),
      state_{endpoint, std::nullopt},
      active_(active),
      expires_at_(authorization_detail::lifetime_from(clock.now()).time_since_epoch().count()) {}

// Activity, binding and deadline are read under one lock, so a concurrent rebind cannot mix the
// old endpoint with the new deadline. A received authorization is further capped by its own
// endpoint: a record deadline of 100 and an endpoint expiry of 80 give 80.
VpnResult<platform::Instant> HomeAuthorization::pass_deadline(const ReceivedAuthorization* received) const {
  platform::Instant expires_at;
  {
    std::lock_guard lock(state_mutex_);
    if (!active_.load(std::memory_order_acquire)) return std::unexpected(authorization_detail::readmission_required());
    if (received != nullptr && !same_binding(received->bound.endpoint(), state_.endpoint)) {
      return std::unexpected(authorization_detail::readmission_required());
    }
    expires_at = this->expires_at();
  }
  if (received != nullptr) return std::min(expires_at, received->bound.endpoint().expires_at);
  return expires_at;
}

// Applies the same cap as `pass_deadline` but checks neither activity nor binding.
platform::Instant HomeAuthorization::deadline(const ReceivedAuthorization* received) const {
  const platform::Instant expires_at = this->expires_at();
  if (received != nullptr) return std::min(expires_at, received->bound.endpoint().expires_at);
  return expires_at;
}

HomeAuthorizationHandle HomeAuthorizationHandle::create(home::HomeAdmission admission,
                                                        const AuthenticatedEndpoint& endpoint, bool active,
                                                        const platform::Clock& clock) {
  return HomeAuthorizationHandle(std::make_shared<HomeAuthorization>(std::move(admission), endpoint, active, clock),
                                 nullptr);
}

// Checks run from the record's own flags and deadline, through the binding, to the pool. The
// deadline is exclusive, so a call made exactly at `expires_at` already fails.
VpnResult<void> HomeAuthorizationHandle::ensure_live_at(platform::Instant now) const {
  const HomeAuthorization& record = *record_;
  if (!record.active_.load(std::memory_order_acquire) || record.cancellation_.is_cancelled() ||
      !(now < record.expires_at())) {
    return std::unexpected(authorization_detail::readmission_required());
  }
  if (!received_) return {};
  platform::Instant bound_expiry;
  relay_lib::crypto::session::SessionId bound_session;
  {
    std::lock_guard lock(record.state_mutex_);
    bound_expiry = record.state_.endpoint.expires_at;
    bound_session = record.state_.endpoint.session_id;
  }
  const AuthenticatedEndpoint& endpoint = received_->bound.endpoint();
  if (endpoint.expires_at != bound_expiry || endpoint.session_id != bound_session) {
    return std::unexpected(authorization_detail::readmission_required());  // rebound since
  }
  // The pool is asked without the state lock held.
  const std::shared_ptr<const HomeEndpointBinder> pool = received_->pool.lock();
  // The handle holds the pool weakly, so a pool that has been destroyed ends the authorization.
  if (!pool) return std::unexpected(authorization_detail::readmission_required());
  return pool->validate_bound_home_endpoint(received_->bound);
}

VpnResult<void> HomeAuthorizationHandle::activate() const {
  {
    std::lock_guard lock(record_->state_mutex_);
    if (record_->cancellation_.is_cancelled()) return std::unexpected(authorization_detail::readmission_required());
    record_->set_expires_at(authorization_detail::lifetime_from(record_->clock().now()));
    // The new deadline is stored before the flag is released, so a thread that sees the record
    // active does not pair that with the earlier deadline.
    record_->active_.store(true, std::memory_order_release);
  }
  record_->changed_.notify_waiters();
  return {};
}

// Restarts the lifetime from now instead of adding to the old deadline. An expired record fails
// the live check first and cannot be revived this way.
VpnResult<void> HomeAuthorizationHandle::refresh() const {
  if (auto live = ensure_live(); !live) return live;
  const platform::Instant expires_at = authorization_detail::lifetime_from(record_->clock().now());
  std::lock_guard lock(record_->state_mutex_);
  record_->set_expires_at(expires_at);
  return {};
}

VpnResult<platform::Instant> HomeAuthorizationHandle::expires_at() const {
  if (auto live = ensure_live(); !live) return std::unexpected(std::move(live.error()));
  return record_->expires_at();
}

VpnResult<platform::Instant> HomeAuthorizationHandle::endpoint_expires_at() const {
  if (auto live = ensure_live(); !live) return std::unexpected(std::move(live.error()));
  std::lock_guard lock(record_->state_mutex_);
  return record_->state_.endpoint.expires_at;
}

// Replaces the endpoint and restarts the lifetime. Received handles tied to a different binding
// stop being live from then on, because `ensure_live_at` compares them with the endpoint stored
// here.
VpnResult<void> HomeAuthorizationHandle::bind_endpoint(const AuthenticatedEndpoint& endpoint) const {
  if (auto live = ensure_live(); !live) return live;
  if (!(endpoint.expires_at > record_->clock().now())) {
    return std::unexpected(authorization_detail::readmission_required());
  }
  {
    std::lock_guard lock(record_->state_mutex_);
    // Cancellation is tested again because it may have happened after the live check, before the
    // lock was taken.
    if (record_->cancellation_.is_cancelled()) return std::unexpected(authorization_detail::readmission_required());
    record_->state_.endpoint = endpoint;
    record_->set_expires_at(authorization_detail::lifetime_from(record_->clock().now()));
  }
  record_->changed_.notify_waiters();
  return {};
}

VpnResult<void> HomeAuthorizationHandle::validate_endpoint(const AuthenticatedEndpoint& endpoint) const {
  if (auto live = ensure_live(); !live) return live;
  const platform::Instant now = record_->clock().now();
  std::lock_guard lock(record_->state_mutex_);
  const AuthenticatedEndpoint& bound = record_->state_.endpoint;
  // A mismatch is reported as a security error, unlike the readmission error used when the
  // authorization itself is no longer live.
  if (!same_binding(bound, endpoint) || !(now < bound.expires_at)) {
    return std::unexpected(VpnError::security("Home endpoint binding changed"));
  }
  return {};
}

VpnResult<HomeAuthorizationHandle> HomeAuthorizationHandle::for_received(
    const std::shared_ptr<const HomeEndpointBinder>& pool, std::string_view peer,
    const AuthenticatedEndpoint& endpoint) const {
  auto bound = pool->bind_home_endpoint(peer, endpoint);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto received = std::make_shared<const ReceivedAuthorization>(
      ReceivedAuthorization{std::move(*bound), std::weak_ptr<const HomeEndpointBinder>(pool)});
  // The new handle shares this record, so the live check below succeeds only if the received
  // endpoint is also the one the record is bound to.
  HomeAuthorizationHandle handle(record_, std::move(received));
  if (auto live = handle.ensure_live(); !live) return std::unexpected(std::move(live.error()));
  return handle;
}

// Retries once, and only after the record has moved to the new endpoint; otherwise the first error
// is returned unchanged.
VpnResult<HomeAuthorizationHandle> HomeAuthorizationHandle::for_received_following(
    const std::shared_ptr<const HomeEndpointBinder>& pool, std::string_view peer,
    const AuthenticatedEndpoint& endpoint) const {
  auto handle = for_received(pool, peer, endpoint);
  if (handle || !follow_replacement(pool, peer, endpoint)) return handle;
  return for_received(pool, peer, endpoint);
}

bool HomeAuthorizationHandle::follow_replacement(const std::shared_ptr<const HomeEndpointBinder>& pool,
                                                 std::string_view peer, const AuthenticatedEndpoint& endpoint) const {
  AuthenticatedEndpoint bound;
  {
    std::lock_guard lock(record_->state_mutex_);
    bound = record_->state_.endpoint;
  }
  // Only a later session of the same peer, and only away from one that no longer lives: the
  // pool binds only a peer's live receive session, and a peer's new session retires its
  // earlier one.
  if (same_binding(bound, endpoint) || !(bound.expires_at < endpoint.expires_at) ||
      !pool->bind_home_endpoint(peer, endpoint) || pool->bind_home_endpoint(peer, bound)) {
    return false;
  }
  {
    std::lock_guard lock(record_->state_mutex_);
    // The lock was released during the pool calls, so the endpoint must still be the one examined;
    // otherwise a newer binding would be overwritten. Unlike `bind_endpoint`, this leaves the
    // authorization deadline alone.
    if (record_->cancellation_.is_cancelled() || !same_binding(record_->state_.endpoint, bound)) return false;
    record_->state_.endpoint = endpoint;
  }
  record_->changed_.notify_waiters();
  return true;
}

// The scope can be set once per record, shared by all its handles; a second attempt fails and
// keeps the first scope.
VpnResult<void> HomeAuthorizationHandle::initialize_mdns_scope(std::shared_ptr<const HomeMdnsScope> scope) const {
  std::unique_lock lock(record_->mdns_mutex_);
  if (record_->mdns_scope_) {
    lock.unlock();  // the new scope goes outside the lock
    scope.reset();
    return std::unexpected(VpnError::state("Home multicast DNS scope was initialized twice"));
  }
  record_->mdns_scope_ = std::move(scope);
  return {};
}

// Returns null until a scope has been set. The caller gets shared ownership, so the scope stays
// valid after the lock is released.
std::shared_ptr<const HomeMdnsScope> HomeAuthorizationHandle::mdns_scope() const {
  std::lock_guard lock(record_->mdns_mutex_);
  return record_->mdns_scope_;
}

// Keeps just the latest attempt, so an earlier id stops matching.
void HomeAuthorizationHandle::record_renewal_attempt(const home::HomeAttemptId& attempt_id) const {
  std::lock_guard lock(record_->state_mutex_);
  record_->state_.renewal_attempt = attempt_id;
}

bool HomeAuthorizationHandle::matches_renewal_attempt(const home::HomeAttemptId& attempt_id) const {
  std::lock_guard lock(record_->state_mutex_);
  // With no attempt recorded the optional is empty and compares unequal to any id.
  return record_->state_.renewal_attempt == attempt_id;
}

}  // namespace mesh_vpn::home_authorization
