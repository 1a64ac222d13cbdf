// Routed blocks: an unmined block to a target with a signed onion route over one of the
// sender's circuits, the route prepared once per lease and checked against the circuit's
// current path before each use.

#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/circuit/onion.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"

namespace relay_lib::circuit {
namespace routed_block_detail {

// At most 8 bytes, cut back to a character boundary.
std::string_view cut_target(std::string_view target) {
  if (target.size() <= 8) return target;
  std::size_t end = 8;
  while (end > 0 && (static_cast<unsigned char>(target[end]) & 0xC0) == 0x80) --end;
  return target.substr(0, end);
}

std::unexpected<CircuitError> failure(CircuitError error) {
  return std::unexpected(std::move(error));
}

// A failure about the target, which it names by its first bytes.
std::unexpected<CircuitError> target_failure(CircuitError::Kind kind, std::string_view target,
                                             std::string detail = {}) {
  CircuitError error(kind, std::move(detail));
  error.target = std::string(cut_target(target));
  return std::unexpected(std::move(error));
}

}  // namespace routed_block_detail

std::expected<RoutedBlock, CircuitError> CircuitManager::build_routed_block(
    std::string_view target, std::vector<std::uint8_t> payload, const pow::Difficulty& minimum_difficulty,
    const crypto::SigningKey& sender, std::optional<CircuitId> hint, pow::ModeSource mode_source) {
  namespace detail = routed_block_detail;
  using Kind = CircuitError::Kind;
  if (auto valid = minimum_difficulty.validate_runtime(); !valid)
    return detail::failure(CircuitError(Kind::Difficulty, pow::to_string(valid.error())));
  const std::string sender_text = crypto::AsymCrypt::verifying_key_to_string(sender.verifying_key());
  std::optional<route::ValidatedRouteTarget> checked;
  if (target.size() != sender_text.size()) {
    auto parsed = route::ValidatedRouteTarget::parse(target);
    if (!parsed) return detail::failure(std::move(parsed.error()));
    checked = *parsed;
  }
  const route::RouteKey key = route::route_key(sender_text, target);
  auto attachments = target_attachment_relays(target);
  std::optional<CircuitError> hint_failure;
  std::optional<route::RouteLease> cached;
  if (attachments && !attachments->empty()) {
    if (hint) {
      if (auto valid = validate_target_circuit_hint(*hint, *attachments); !valid) hint_failure = std::move(valid.error());
    }
    if (!hint_failure) cached = route_leases_.get(key);
  }
  if (!checked) {
    const auto prepared = cached ? cached->prepared_route->get() : std::nullopt;
    if (prepared && *prepared && (**prepared)->target_canonical() && (**prepared)->path().back() == target) {
      checked = route::ValidatedRouteTarget{target, true};
    } else {
      auto parsed = route::ValidatedRouteTarget::parse(target);
      if (!parsed) return detail::failure(std::move(parsed.error()));
      checked = *parsed;
    }
  }
  if (!attachments) return detail::failure(std::move(attachments.error()));
  if (attachments->empty()) return detail::target_failure(Kind::NoAttachmentForTarget, target);
  if (hint_failure) return detail::failure(std::move(*hint_failure));

  std::optional<route::RouteLease> chosen;
  if (hint) {
    chosen = cached && cached->circuit_id == *hint
                 ? *cached
                 : route::RouteLease::create(*hint, current_topology_generation(), current_quality_generation());
  } else {
    const TargetRouteRequest request{sender_text, target, *attachments, payload.size(), minimum_difficulty};
    auto selected = select_or_build_target_circuit(request, cached);
    if (!selected)
      return detail::target_failure(Kind::NoCircuitForTarget, target, to_string(selected.error()));
    chosen = std::move(*selected);
  }
  const route::RouteLease& lease = *chosen;

  const auto snapshot = circuit_snapshot(lease.circuit_id);
  if (!snapshot || snapshot->retiring()) {
    return detail::failure(CircuitError(Kind::DisappearedDuringRouteBuild, lease.circuit_id.to_string()));
  }
  const NodePath& path = snapshot->path;
  if (path.empty() || path[0].id != sender_text) {
    return detail::failure(Kind::RouteOwnerMismatch);
  }
  if (path.size() < 2 || path[1].node_type != dht::routing::RELAY_NODE) {
    return detail::failure(CircuitError(Kind::NoRelayFirstHop, lease.circuit_id.to_string()));
  }
  const std::string first_hop = path[1].id;
  const auto policy = first_hop_policy(first_hop, sender_text);
  if (!policy) {
    return detail::failure(CircuitError(Kind::FirstHopNoPolicy, lease.circuit_id.to_string()));
  }
  const pow::Difficulty difficulty = pow::relayed_difficulty(mode_source, minimum_difficulty, policy->difficulty,
                                                             policy->work_quantum, payload.size());

  const auto prepared = lease.prepared_route->get_or_prepare([&]() -> route::PreparedRouteCell::Prepared {
    auto made = onion::PreparedOnionRoute::for_circuit(path, *checked);
    if (!made) return std::unexpected(std::make_shared<const CircuitError>(std::move(made.error())));
    return std::make_shared<const onion::PreparedOnionRoute>(std::move(*made));
  });
  if (!prepared) return detail::failure(*prepared.error());
  if (!(*prepared)->matches_route(path, target)) {
    return detail::failure(Kind::PreparedRouteMismatch);
  }

  block::Block block = block::Block::create(0, block::Bytes(32, 0), difficulty, {}, std::move(payload), sender_text,
                                            clock_);
  auto route = (*prepared)->build_with_setup(block.circuit_commitment(), sender, {});
  if (!route) return detail::failure(std::move(route.error()));
  if (route->size() != 1 || route->front().empty()) {
    return detail::failure(Kind::InvalidOuterRoute);
  }
  block.route = std::move(*route);
  set_routed_difficulty(lease.circuit_id, difficulty);
  return RoutedBlock{std::move(block), lease.circuit_id, first_hop};
}

}  // namespace relay_lib::circuit
