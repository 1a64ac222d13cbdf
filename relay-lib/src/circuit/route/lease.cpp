#include "relay_lib/circuit/route.hpp"

#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::circuit::route {

RouteKey route_key(std::string_view owner, std::string_view target) {
  const std::uint8_t separator = 0;
  platform::blake3::Hasher hasher;
  hasher.update(owner).update(platform::ByteView(&separator, 1)).update(target);
  return hasher.finalize();
}

std::optional<PreparedRouteCell::Prepared> PreparedRouteCell::get() const {
  std::lock_guard guard(lock_);
  return value_;
}

RouteLease RouteLease::create(const CircuitId& circuit, std::uint64_t topology_generation,
                              std::uint64_t quality_generation) {
  return RouteLease{circuit,          std::nullopt, std::nullopt, std::nullopt, std::make_shared<PreparedRouteCell>(),
                    topology_generation, quality_generation};
}

RouteLease RouteLease::switched(const CircuitId& circuit, std::uint64_t topology_generation,
                                std::uint64_t quality_generation, Instant now) {
  RouteLease lease = create(circuit, topology_generation, quality_generation);
  lease.switched_at = now;
  return lease;
}

std::string_view to_string(RouteIneligibility reason) {
  switch (reason) {
    case RouteIneligibility::MissingCircuit: return "MissingCircuit";
    case RouteIneligibility::Draining: return "Draining";
    case RouteIneligibility::MissingRelayHop: return "MissingRelayHop";
    case RouteIneligibility::OwnerMismatch: return "OwnerMismatch";
    case RouteIneligibility::TargetAttachmentMismatch: return "TargetAttachmentMismatch";
    case RouteIneligibility::MissingRelayDifficultyPolicy: return "MissingRelayDifficultyPolicy";
    case RouteIneligibility::OwnerUnverified: return "OwnerUnverified";
    case RouteIneligibility::HealthUnusable: return "HealthUnusable";
  }
  return "Unknown";
}

std::string_view to_string(RouteChangeReason reason) {
  switch (reason) {
    case RouteChangeReason::InitialNoPrior: return "InitialNoPrior";
    case RouteChangeReason::IneligiblePrior: return "IneligiblePrior";
    case RouteChangeReason::InitialDominance: return "InitialDominance";
    case RouteChangeReason::SustainedImprovement: return "SustainedImprovement";
  }
  return "Unknown";
}

std::expected<ValidatedRouteTarget, CircuitError> ValidatedRouteTarget::parse(std::string_view target) {
  auto key = crypto::AsymCrypt::verifying_key_from_string(target);
  if (!key)
    return std::unexpected(CircuitError(CircuitError::Kind::TargetIdentity, crypto::to_string(key.error())));
  return ValidatedRouteTarget{target, crypto::AsymCrypt::verifying_key_to_string(*key) == target};
}

}  // namespace relay_lib::circuit::route
