// The bookkeeping of a device's strict Home DNS queries: ordinals number the started queries
// from 1, sequence numbers the recorded results from 1, and the latest recorded result is
// what the host reports back to the device.

#include <limits>

#include "home_authorization/authorization.hpp"

namespace mesh_vpn::home_authorization {

namespace dns_observation {

VpnError unavailable() { return VpnError::state("Home DNS observation counter is exhausted"); }

// The observation record names the transports the resolver answered on; a query over TCP
// is reported as the exchange that also used TCP.
home::HomeResolverTransport reported_transport(HomeDnsQueryTransport transport) {
  return transport == HomeDnsQueryTransport::Tcp ? home::HomeResolverTransport::UdpAndTcp
                                                 : home::HomeResolverTransport::UdpOnly;
}

// Splits an elapsed time into whole seconds and the remainder below one second, in ticks of
// platform::Duration.
home::ObservationAge age_of(platform::Duration elapsed) {
  // A negative span counts as zero; cast to unsigned, it would become an enormous age.
  if (elapsed < platform::Duration::zero()) elapsed = platform::Duration::zero();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>((elapsed - seconds).count())};
}

constexpr std::uint64_t COUNTER_MAX = std::numeric_limits<std::uint64_t>::max();

}  // namespace dns_observation

VpnResult<HomeDnsQueryObservation> HomeAuthorizationHandle::begin_dns_observation(
    HomeDnsQueryTransport transport) const {
  if (auto live = ensure_live(); !live) return std::unexpected(std::move(live.error()));
  if (record_->admission().policy.dns == home::HomeDnsPolicyKind::CurrentNetwork) {
    return std::unexpected(VpnError::state("Home DNS observation is not applicable"));
  }
  std::uint64_t ordinal = 0;
  {
    std::lock_guard lock(record_->dns_mutex_);
    // Checked again because the authorization may have ended while this waited for the mutex.
    // ensure_live may take state_mutex_ here, which the lock order allows.
    if (auto live = ensure_live(); !live) return std::unexpected(std::move(live.error()));
    HomeAuthorization::DnsObservationState& dns = record_->dns_;
    if (dns.exhausted) return std::unexpected(dns_observation::unavailable());
    // Tested before the increment, so an ordinal never wraps to 0. The query numbered COUNTER_MAX
    // is still handed out; the next start marks the state exhausted, and from then on finish and
    // the snapshot fail too.
    if (dns.last_ordinal == dns_observation::COUNTER_MAX) {
      dns.exhausted = true;
      return std::unexpected(dns_observation::unavailable());
    }
    ordinal = ++dns.last_ordinal;
  }
  return HomeDnsQueryObservation(*this, ordinal, transport);
}

VpnResult<void> HomeDnsQueryObservation::finish(const home::HomeDnsObservedResult& result) && {
  // An inconsistent result is returned as an error before any bookkeeping changes.
  if (auto consistent = result.validate(); !consistent) return consistent;
  if (auto live = handle_.ensure_live(); !live) return live;
  HomeAuthorization& record = *handle_.record_;
  std::lock_guard lock(record.dns_mutex_);
  if (auto live = handle_.ensure_live(); !live) return live;
  HomeAuthorization::DnsObservationState& dns = record.dns_;
  if (dns.exhausted) return std::unexpected(dns_observation::unavailable());
  // With queries 1 and 2 started and 2 finished first, latest_ordinal is 2, so the result of 1 is
  // dropped, even a failure, and the caller still gets success.
  if (ordinal_ <= dns.latest_ordinal) return {};  // a newer query's result is recorded
  // A success of a query started before a recorded failure does not hide that failure.
  if (!result.failed && dns.latest && dns.latest->result.failed && ordinal_ <= dns.failure_horizon) return {};
  // Reached only by a result that will be recorded, so skipped ones use up no sequence number.
  if (dns.sequence == dns_observation::COUNTER_MAX) {
    dns.exhausted = true;
    return std::unexpected(dns_observation::unavailable());
  }
  // The horizon covers every query started so far, not just this one. If 1 fails while 2 and 3 are
  // running, it becomes 3: successes of 2 and 3 are skipped, a success of 4 replaces the failure,
  // and a failure of 2 is still recorded.
  if (result.failed) dns.failure_horizon = dns.last_ordinal;
  ++dns.sequence;
  dns.latest_ordinal = ordinal_;
  dns.latest = HomeAuthorization::LatestObservation{dns.sequence, ordinal_, transport_, result, record.clock().now()};
  return {};
}

VpnResult<std::optional<home::HomeDnsObservation>> HomeAuthorizationHandle::dns_observation_snapshot() const {
  if (auto live = ensure_live(); !live) return std::unexpected(std::move(live.error()));
  std::lock_guard lock(record_->dns_mutex_);
  if (auto live = ensure_live(); !live) return std::unexpected(std::move(live.error()));
  const HomeAuthorization::DnsObservationState& dns = record_->dns_;
  if (dns.exhausted) return std::unexpected(dns_observation::unavailable());
  // No result yet is a success holding an empty optional, distinct from the errors above.
  if (!dns.latest) return std::optional<home::HomeDnsObservation>();
  home::HomeDnsObservation observation;
  observation.age = dns_observation::age_of(record_->clock().now() - dns.latest->recorded_at);
  observation.sequence = dns.latest->sequence;
  observation.query_ordinal = dns.latest->ordinal;
  observation.transport = dns_observation::reported_transport(dns.latest->transport);
  observation.result = dns.latest->result;
  return std::optional<home::HomeDnsObservation>(observation);
}

// Changes these two counters only: an exhausted state stays exhausted, and the latest result and
// failure horizon are kept.
void HomeAuthorizationHandle::set_dns_counters_for_test(std::uint64_t last_ordinal, std::uint64_t sequence) const {
  std::lock_guard lock(record_->dns_mutex_);
  record_->dns_.last_ordinal = last_ordinal;
  record_->dns_.sequence = sequence;
}

}  // namespace mesh_vpn::home_authorization
