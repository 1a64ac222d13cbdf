/*
 * Collects the service's status, identity, account mark, Home DNS observation and traffic
 * counters, and calls an installed notifier when they change. Each group has its own lock,
 * released before the notifier runs, so the notifier may call snapshot() without deadlock. Setters
 * skip the notification when the value is unchanged, and drops go through a rate limit. Home DNS
 * has an order: bind_home_dns installs an authorization, and adopt_home_dns then accepts
 * observations only for that same one.
 */
#include "telemetry/telemetry.hpp"

#include <limits>

#include "host_pairing/control.hpp"

namespace mesh_vpn::telemetry {

namespace telemetry_detail {

std::uint64_t microseconds_between(platform::Instant from, platform::Instant to) {
  // A later "from" gives 0; the cast to unsigned would otherwise turn a negative span into a huge
  // one.
  if (to <= from) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return static_cast<std::uint64_t>(elapsed);
}

// The observation's age now: its reported age plus the time since adoption, saturating.
home::ObservationAge age_now(const home::ObservationAge& reported, platform::Duration since) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos <= 0) return reported;
  const auto extra_seconds = static_cast<std::uint64_t>(nanos / 1'000'000'000);
  const auto extra_nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // Adding 2.5 s to a reported 5 s and 800,000,000 ns gives 1,300,000,000 ns here, so 300,000,000
  // remain with a carry of 1 and the result is 8 s. One carry is enough while the reported
  // nanoseconds are below one billion.
  std::uint32_t total_nanos = reported.nanoseconds + extra_nanos;
  std::uint64_t carry = 0;
  if (total_nanos >= 1'000'000'000u) {
    total_nanos -= 1'000'000'000u;
    carry = 1;
  }
  // Both tests subtract from the maximum so that they cannot wrap themselves; the second sum is
  // evaluated only once the first test has shown it fits.
  if (reported.seconds > MAX - extra_seconds || reported.seconds + extra_seconds > MAX - carry) {
    return home::ObservationAge{MAX, 999'999'999u};
  }
  return home::ObservationAge{reported.seconds + extra_seconds + carry, total_nanos};
}

}  // namespace telemetry_detail

std::shared_ptr<Telemetry> Telemetry::create(const platform::Clock& clock) {
  // make_shared needs a constructor it can call, hence the tag argument, which the constructor
  // ignores.
  return std::make_shared<Telemetry>(Private{}, clock);
}

Telemetry::Telemetry(Private, const platform::Clock& clock)
    : clock_(clock),
      created_(clock.now()),
      pairing_control_(std::make_shared<host_pairing::HostPairingControl>(clock)) {}

Telemetry::~Telemetry() = default;

void Telemetry::publish_status(StatusCode state, std::string message, std::optional<home::HomeRejectionReason> failure) {
  {
    std::unique_lock guard(status_lock_);
    // Repeating the current status neither raises the revision nor wakes anyone, so a new revision
    // means the state, message or failure differs.
    if (state_ == state && message_ == message && failure_ == failure) return;
    state_ = state;
    message_ = std::move(message);
    failure_ = failure;
    ++revision_;
  }
  notify_now();
}

// Passing no reason clears the rejection left by an earlier set_failure.
void Telemetry::set_state(StatusCode state, std::string message) { publish_status(state, std::move(message), std::nullopt); }

void Telemetry::set_failure(const VpnError& error) {
  publish_status(StatusCode::Failed, to_string(error), error.rejection_reason());
}

void Telemetry::set_public_key(std::string identity) {
  {
    std::unique_lock guard(identity_lock_);
    if (identity_ == identity) return;
    identity_ = std::move(identity);
  }
  notify_now();
}

void Telemetry::set_notifier(Notifier notifier) {
  {
    std::unique_lock guard(notifier_lock_);
    // Held through a shared pointer so notify_now can take a reference under the lock and make the
    // call outside it.
    notifier_ = std::make_shared<const Notifier>(std::move(notifier));
  }
  // Set only after the notifier is stored; the release pairs with the acquire in
  // notify_rate_limited. The call that follows tells the new notifier about state set before it
  // was installed.
  notifier_installed_.store(true, std::memory_order_release);
  notify_now();
}

void Telemetry::notify_now() const {
  std::shared_ptr<const Notifier> notifier;
  {
    std::shared_lock guard(notifier_lock_);
    // The copied pointer keeps the notifier alive if set_notifier replaces it during the call, so
    // a replaced notifier may still finish one last run.
    notifier = notifier_;
  }
  if (notifier && *notifier) (*notifier)();
}

void Telemetry::notify_rate_limited() {
  // Without a notifier a drop costs neither a lock nor a clock reading.
  if (!notifier_installed_.load(std::memory_order_acquire)) return;
  const std::uint64_t now = telemetry_detail::microseconds_between(created_, clock_.now());
  std::uint64_t last = last_notification_.load(std::memory_order_relaxed);
  // Another thread may have stored a later time than this one read; that counts as no time passed.
  const std::uint64_t since = now > last ? now - last : 0;
  constexpr auto INTERVAL =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(NOTIFY_INTERVAL).count());
  if (since < INTERVAL) return;
  // Of several threads that read the same last time, one wins the exchange and notifies; the
  // others give up without a retry. The counter was already raised, so a later notification shows
  // their drops too.
  if (last_notification_.compare_exchange_strong(last, now, std::memory_order_relaxed)) notify_now();
}

void Telemetry::record_drop() {
  dropped.fetch_add(1, std::memory_order_relaxed);
  notify_rate_limited();
}

void Telemetry::set_connected_relays(std::uint64_t count) {
  // The exchange returns the previous count, so comparing and storing are one step even with
  // concurrent callers.
  if (connected_relays.exchange(count, std::memory_order_relaxed) != count) notify_now();
}

void Telemetry::set_unrecognised_host(std::optional<platform::uuid::Uuid> host_id) {
  {
    std::unique_lock guard(account_lock_);
    if (unrecognised_host_ == host_id) return;
    unrecognised_host_ = host_id;
    ++account_revision_;
  }
  notify_now();
}

std::optional<platform::uuid::Uuid> Telemetry::unrecognised_host() const {
  std::shared_lock guard(account_lock_);
  return unrecognised_host_;
}

VpnResult<void> Telemetry::bind_home_dns(std::shared_ptr<const HomeDnsAuthorization> authorization) {
  if (auto live = authorization->ensure_live(); !live) return live;
  {
    std::unique_lock guard(home_dns_lock_);
    // Compares the pointer, not the contents. Binding the same object again keeps its observation;
    // another object starts with none, so an old observation never appears under a new
    // authorization.
    if (home_dns_ && home_dns_->authorization == authorization) return {};
    home_dns_ = HomeDnsState{std::move(authorization), std::nullopt, {}};
  }
  notify_now();
  return {};
}

VpnResult<bool> Telemetry::adopt_home_dns(const std::shared_ptr<const HomeDnsAuthorization>& authorization,
                                          const std::optional<home::HomeDnsObservation>& observation) {
  if (auto live = authorization->ensure_live(); !live) return std::unexpected(live.error());
  {
    std::unique_lock guard(home_dns_lock_);
    if (!home_dns_ || home_dns_->authorization != authorization) {
      return std::unexpected(VpnError::security("Home DNS telemetry authorization changed"));
    }
    // Checked again because the authorization may have ended while this call waited for the lock.
    if (auto live = authorization->ensure_live(); !live) return std::unexpected(live.error());
    // Tested after the authorization checks, so a caller with nothing to report still learns that
    // its authorization ended or was replaced.
    if (!observation) return false;
    if (auto valid = observation->validate(); !valid) return std::unexpected(valid.error());
    if (!authorization->dns_observation_applicable()) return false;
    // The sequence must rise: with 7 stored, 6 and 7 are ignored and 8 is adopted.
    if (home_dns_->observation && home_dns_->observation->sequence >= observation->sequence) return false;
    home_dns_->observation = *observation;
    // The starting point from which snapshot() goes on ageing the observation.
    home_dns_->adopted_at = clock_.now();
  }
  notify_now();
  return true;
}

// Status, account mark, their revisions and the notifier are kept. The locks are taken one after
// another, so a concurrent snapshot may see some groups cleared and others not; the single
// notification comes once all are done.
void Telemetry::reset() {
  {
    std::unique_lock guard(home_dns_lock_);
    home_dns_.reset();
  }
  home_client_.reset();
  {
    std::unique_lock guard(identity_lock_);
    identity_.clear();
  }
  for (auto* counter : {&connected_relays, &packets_sent, &packets_received, &bytes_sent, &bytes_received, &dropped,
                        &file_frames_refused}) {
    counter->store(0, std::memory_order_relaxed);
  }
  notify_now();
}

BackendSnapshot Telemetry::snapshot() const {
  BackendSnapshot snapshot;
  {
    // One view of the mark, the status and the identity, locked in this order.
    std::shared_lock account(account_lock_);
    std::shared_lock status(status_lock_);
    std::shared_lock identity(identity_lock_);
    snapshot.unrecognised_host = unrecognised_host_;
    snapshot.account_revision = account_revision_;
    snapshot.state = state_;
    snapshot.message = message_;
    snapshot.failure = failure_;
    snapshot.revision = revision_;
    snapshot.identity = identity_;
    // The counters are atomics changed without these locks, so they may be slightly newer or older
    // than one another.
    snapshot.connected_relays = connected_relays.load(std::memory_order_relaxed);
    snapshot.packets_sent = packets_sent.load(std::memory_order_relaxed);
    snapshot.packets_received = packets_received.load(std::memory_order_relaxed);
    snapshot.bytes_sent = bytes_sent.load(std::memory_order_relaxed);
    snapshot.bytes_received = bytes_received.load(std::memory_order_relaxed);
    snapshot.dropped = dropped.load(std::memory_order_relaxed);
    snapshot.file_frames_refused = file_frames_refused.load(std::memory_order_relaxed);
  }
  std::shared_lock dns(home_dns_lock_);
  // Liveness is tested at each read: an observation vanishes from the snapshot as soon as its
  // authorization ends, even while it is still stored. This lock is taken after the other three
  // are released, so the DNS part may be newer than the status.
  if (home_dns_ && home_dns_->observation && home_dns_->authorization->ensure_live()) {
    const home::HomeDnsObservation& observation = *home_dns_->observation;
    HomeDnsSnapshot dns_snapshot;
    dns_snapshot.age = telemetry_detail::age_now(observation.age, clock_.now() - home_dns_->adopted_at);
    dns_snapshot.sequence = observation.sequence;
    dns_snapshot.query_ordinal = observation.query_ordinal;
    dns_snapshot.result = observation.result;
    dns_snapshot.admission_value = home_dns_->authorization->admission_value();
    dns_snapshot.admission_id = home_dns_->authorization->admission_id();
    snapshot.home_dns = dns_snapshot;
  }
  return snapshot;
}

}  // namespace mesh_vpn::telemetry
