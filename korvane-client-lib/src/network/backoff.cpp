/*
 * Computes how long to hold off a relay after failures. record stores the count, time and kind of
 * the latest failure, delay derives the full wait from them, and remaining subtracts the time
 * already passed, giving nothing once the wait is over.
 */
#include "korvane_client_lib/network/backoff.hpp"

#include <algorithm>
#include <limits>

namespace korvane_client_lib::network::backoff {

std::string_view to_string(RelayFailureKind kind) { return kind == RelayFailureKind::Relay ? "Relay" : "Path"; }

Duration RelayBackoff::delay(const RelayBackoffPolicy& policy, bool configured_relay) const {
  // With free_failures 2 and failures 5 the exponent is 3, if max_exponent allows it, so a base of
  // 1 s becomes 8 s before the cap. Within the free count the delay is the base itself.
  const std::uint32_t exponent =
      std::min(failures > policy.free_failures ? failures - policy.free_failures : 0, policy.max_exponent);
  const std::uint64_t multiplier = exponent < 32 ? std::uint64_t{1} << exponent : 4'294'967'295ull;
  Duration delay = Duration::max();
  const auto base = static_cast<std::uint64_t>(std::max<Duration::rep>(policy.base.count(), 0));
  // Dividing the limit avoids overflow in the product; when it would not fit, delay stays at the
  // maximum and the cap decides.
  if (multiplier == 0 || base <= static_cast<std::uint64_t>(Duration::max().count()) / multiplier) {
    delay = Duration(static_cast<Duration::rep>(base * multiplier));
  }
  const Duration cap = kind == RelayFailureKind::Relay ? policy.relay_cap
                       : configured_relay               ? policy.path_cap_configured
                                                        : policy.path_cap_other;
  return std::min(delay, cap);
}

std::optional<Duration> RelayBackoff::remaining(const RelayBackoffPolicy& policy, bool configured_relay,
                                                Instant now) const {
  const Duration elapsed = now > since ? now - since : Duration::zero();
  const Duration whole = delay(policy, configured_relay);
  if (elapsed >= whole) return std::nullopt;
  return whole - elapsed;
}

void RelayBackoff::record(RelayFailureKind latest, Instant now) {
  if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  since = now;
  kind = latest;
}

}  // namespace korvane_client_lib::network::backoff
