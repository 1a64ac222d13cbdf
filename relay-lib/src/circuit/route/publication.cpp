// Publishing a route lease into the lease cache under the pool's insertion lock, so that no
// insertion or eviction changes the pool between the check and the write.

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {

route::RouteSnapshot CircuitManager::capture_route_snapshot(const route::RouteLease& lease) const {
  route::RouteSnapshot snapshot{lease.circuit_id, std::nullopt, lease.topology_generation, lease.quality_generation};
  circuits_.inspect(lease.circuit_id, [&](const Circuit& circuit) {
    if (auto relay = circuit.first_relay()) snapshot.first_hop.emplace(*relay);
  });
  return snapshot;
}

std::expected<route::RoutePublication, CircuitError> CircuitManager::publish_route_lease(
    const route::RouteKey& key, route::RouteLease lease, std::optional<route::RouteChangeRequest> change) {
  std::unique_lock insertion(insertion_lock_);
  if (!circuits_.contains(lease.circuit_id)) {
    return std::unexpected(CircuitError(CircuitError::Kind::LeaseCircuitRemoved));
  }
  route::RoutePublication publication{std::nullopt, std::nullopt, std::nullopt, lease};
  if (change) {
    const std::optional<route::RouteLease> cached = route_leases_.get(key);
    if (!cached || cached->circuit_id != lease.circuit_id) {
      route::RouteChange record{change->reason,
                                change->ineligibility,
                                std::nullopt,
                                std::nullopt,
                                capture_route_snapshot(lease),
                                change->old_score,
                                change->new_score};
      if (change->old_lease) record.old = capture_route_snapshot(*change->old_lease);
      if (cached) record.cached_old_circuit_id = cached->circuit_id;
      publication.change = std::move(record);
    }
  }
  route_leases_.insert(key, std::move(lease));
  if (publication.change) {
    publication.published_at = clock_.system_now();
    publication.published_instant = clock_.now();
  }
  return publication;
}

}  // namespace relay_lib::circuit
