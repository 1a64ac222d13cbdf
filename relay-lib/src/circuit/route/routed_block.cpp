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

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace routed_block_detail

std::expected<RoutedBlock, std::string> CircuitManager::build_routed_block(std::string_view target,
                                                                          std::vector<std::uint8_t> payload,
                                                                          const pow::Difficulty& minimum_difficulty,
                                                                          const crypto::SigningKey& sender,
                                                                          std::optional<CircuitId> hint) {
  namespace detail = routed_block_detail;
  if (auto valid = minimum_difficulty.validate_runtime(); !valid)
    return detail::failure(pow::to_string(valid.error()));
  const std::string sender_text = crypto::AsymCrypt::verifying_key_to_string(sender.verifying_key());
  std::optional<route::ValidatedRouteTarget> checked;
  if (target.size() != sender_text.size()) {
    auto parsed = route::ValidatedRouteTarget::parse(target);
    if (!parsed) return detail::failure(to_string(parsed.error()));
    checked = *parsed;
  }
  const route::RouteKey key = route::route_key(sender_text, target);
  auto attachments = target_attachment_relays(target);
  std::optional<std::string> hint_failure;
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
      if (!parsed) return detail::failure(to_string(parsed.error()));
      checked = *parsed;
    }
  }
  if (!attachments) return detail::failure(std::move(attachments.error()));
  if (attachments->empty()) {
    return detail::failure("No authenticated relay attachment is known for target " +
                           std::string(detail::cut_target(target)));
  }
  if (hint_failure) return detail::failure(std::move(*hint_failure));

  std::optional<route::RouteLease> chosen;
  if (hint) {
    chosen = cached && cached->circuit_id == *hint
                 ? *cached
                 : route::RouteLease::create(*hint, current_topology_generation(), current_quality_generation());
  } else {
    const TargetRouteRequest request{sender_text, target, *attachments, payload.size(), minimum_difficulty};
    auto selected = select_or_build_target_circuit(request, cached);
    if (!selected) {
      return detail::failure("No authenticated circuit is available for target " +
                             std::string(detail::cut_target(target)) + ": " + selected.error());
    }
    chosen = std::move(*selected);
  }
  const route::RouteLease& lease = *chosen;

  const auto snapshot = circuit_snapshot(lease.circuit_id);
  if (!snapshot || snapshot->retiring()) {
    return detail::failure("Circuit " + lease.circuit_id.to_string() + " disappeared during route build");
  }
  const NodePath& path = snapshot->path;
  if (path.empty() || path[0].id != sender_text) {
    return detail::failure("Circuit owner does not match the signing identity");
  }
  if (path.size() < 2 || path[1].node_type != dht::routing::RELAY_NODE) {
    return detail::failure("Circuit " + lease.circuit_id.to_string() + " has no relay first hop");
  }
  const std::string first_hop = path[1].id;
  const auto policy = first_hop_policy(first_hop, sender_text);
  if (!policy) {
    return detail::failure("Circuit " + lease.circuit_id.to_string() + " first hop has no authenticated difficulty policy");
  }
  const pow::Difficulty difficulty =
      pow::effective_relay_difficulty(minimum_difficulty, policy->difficulty, policy->work_quantum, payload.size());

  const auto prepared = lease.prepared_route->get_or_prepare([&]() -> route::PreparedRouteCell::Prepared {
    auto made = onion::PreparedOnionRoute::for_circuit(path, *checked);
    if (!made) return std::unexpected(std::make_shared<const std::string>(to_string(made.error())));
    return std::make_shared<const onion::PreparedOnionRoute>(std::move(*made));
  });
  if (!prepared) return detail::failure(*prepared.error());
  if (!(*prepared)->matches_route(path, target)) {
    return detail::failure("Prepared circuit route does not match the active path");
  }

  block::Block block = block::Block::create(0, block::Bytes(32, 0), difficulty, {}, std::move(payload), sender_text,
                                            clock_);
  auto route = (*prepared)->build_with_setup(block.circuit_commitment(), sender, {});
  if (!route) return detail::failure(to_string(route.error()));
  if (route->size() != 1 || route->front().empty()) {
    return detail::failure("Circuit builder produced an invalid outer route");
  }
  block.route = std::move(*route);
  set_routed_difficulty(lease.circuit_id, difficulty);
  return RoutedBlock{std::move(block), lease.circuit_id, first_hop};
}

}  // namespace relay_lib::circuit
