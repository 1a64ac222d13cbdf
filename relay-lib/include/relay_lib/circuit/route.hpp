#pragma once
// Route leases: which pooled circuit currently carries one (owner, target) route, the
// record of a change of the leased circuit, and the parse of a route target identity.
// Route selection publishes leases into the circuit manager's lease cache; the routed-block
// code reads them and prepares each lease's onion route once.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/blake3.hpp"
#include "relay_lib/circuit/candidate.hpp"
#include "relay_lib/circuit/error.hpp"
#include "relay_lib/circuit/types.hpp"

namespace relay_lib::circuit::onion {
class PreparedOnionRoute;
}

namespace relay_lib::circuit::route {

// BLAKE3(owner || 0x00 || target): names a route in the lease and balancing caches.
using RouteKey = platform::blake3::Hash;
RouteKey route_key(std::string_view owner, std::string_view target);

// The onion route prepared for a lease, or the failure to prepare it. Every
// copy of a lease shares one cell, so the route is prepared at most once per lease.
class PreparedRouteCell {
 public:
  using Prepared =
      std::expected<std::shared_ptr<const onion::PreparedOnionRoute>, std::shared_ptr<const CircuitError>>;

  std::optional<Prepared> get() const;
  // The value the cell holds, made by `make` under the cell's lock when it holds none, so
  // concurrent first users wait for one preparation.
  template <class Make>
  Prepared get_or_prepare(Make&& make) {
    std::lock_guard guard(lock_);
    if (!value_) value_ = make();
    return *value_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<Prepared> value_;
};

struct PendingSwitch {
  CircuitId circuit_id;
  Instant first_seen;
  std::uint32_t confirmations = 0;

  bool operator==(const PendingSwitch&) const = default;
};

struct RouteLease {
  CircuitId circuit_id;
  std::optional<PendingSwitch> pending;
  std::optional<Instant> switched_at;
  std::optional<Instant> stable_until;
  std::shared_ptr<PreparedRouteCell> prepared_route;
  std::uint64_t topology_generation = 0;
  std::uint64_t quality_generation = 0;

  // A lease from fresh ranking: no switch, no stability deadline, an empty cell.
  static RouteLease create(const CircuitId& circuit, std::uint64_t topology_generation,
                           std::uint64_t quality_generation);
  // The same, switched now.
  static RouteLease switched(const CircuitId& circuit, std::uint64_t topology_generation,
                             std::uint64_t quality_generation, Instant now);
};

// Why a circuit cannot carry a route (codes 0 to 7).
enum class RouteIneligibility : std::uint8_t {
  MissingCircuit,
  Draining,
  MissingRelayHop,
  OwnerMismatch,
  TargetAttachmentMismatch,
  MissingRelayDifficultyPolicy,
  OwnerUnverified,
  HealthUnusable,
};
std::string_view to_string(RouteIneligibility reason);

enum class RouteChangeReason : std::uint8_t {
  InitialNoPrior,
  IneligiblePrior,
  InitialDominance,
  SustainedImprovement,
};
std::string_view to_string(RouteChangeReason reason);

// A lease as the change log shows it.
struct RouteSnapshot {
  CircuitId circuit_id;
  std::optional<std::string> first_hop;  // path position 1 of the leased circuit while pooled
  std::uint64_t topology_generation = 0;
  std::uint64_t quality_generation = 0;
};

struct RouteChange {
  RouteChangeReason reason = RouteChangeReason::InitialNoPrior;
  std::optional<RouteIneligibility> ineligibility;
  std::optional<RouteSnapshot> old;
  std::optional<CircuitId> cached_old_circuit_id;
  RouteSnapshot new_lease;
  std::optional<CandidateScore> old_score;
  std::optional<CandidateScore> new_score;
};

// What selection asks publication to record along with the lease.
struct RouteChangeRequest {
  RouteChangeReason reason = RouteChangeReason::InitialNoPrior;
  std::optional<RouteIneligibility> ineligibility;
  std::optional<RouteLease> old_lease;
  std::optional<CandidateScore> old_score;
  std::optional<CandidateScore> new_score;
};

struct RoutePublication {
  std::optional<RouteChange> change;
  std::optional<platform::SystemTime> published_at;  // taken only with a change
  std::optional<Instant> published_instant;
  RouteLease lease;

  // Logs the change, if any ("Authenticated route lease changed"), and yields the lease.
  RouteLease observe(const platform::Clock& clock) &&;
};

// A target identity text with whether it is the canonical text of its key.
struct ValidatedRouteTarget {
  std::string_view target;
  bool canonical = false;

  // "Invalid circuit target identity: " and the decoder's text for a text that is no key.
  static std::expected<ValidatedRouteTarget, CircuitError> parse(std::string_view target);
};

}  // namespace relay_lib::circuit::route
