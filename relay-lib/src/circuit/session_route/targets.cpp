// Session targets: preparing a send over a circuit's hop sessions, checking later that they
// are still current, and choosing the circuit a peer session to a target uses.

#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::circuit {
namespace session_targets_detail {

std::unexpected<CircuitError> failure(CircuitError::Kind kind) {
  return std::unexpected(CircuitError(kind));
}

}  // namespace session_targets_detail

namespace session_route::target {

// A SessionTarget comes out of here only if the session was made for that very recipient, so a
// caller can't pair a session with someone else's target.
std::expected<SessionTarget, CircuitError> SessionTarget::for_session(
    std::string_view target, const crypto::session::SendSession& session) {
  if (!session.matches_recipient_identity(target)) {
    return std::unexpected(CircuitError(CircuitError::Kind::SessionRecipientMismatch));
  }
  return SessionTarget(std::string(target));
}

}  // namespace session_route::target

bool CircuitManager::has_active_hop_sessions(const CircuitId& id) { return active_hop_sessions(id) != nullptr; }

// Checks that a send over the circuit's hop sessions can work right now, then freezes the set,
// target and first-hop policy into one object. Nothing is built or mined yet, and no missing
// session is established here.
std::expected<std::shared_ptr<session_route::PreparedSessionRoute>, CircuitError>
CircuitManager::prepare_session_target(const CircuitId& id, std::string_view target,
                                       const pow::Difficulty& minimum_difficulty) {
  namespace detail = session_targets_detail;
  if (auto valid = minimum_difficulty.validate_runtime(); !valid)
    return std::unexpected(CircuitError(CircuitError::Kind::Difficulty, pow::to_string(valid.error())));
  auto set = active_hop_sessions(id);
  if (!set) return detail::failure(CircuitError::Kind::SessionsNotEstablished);
  if (set->path.empty()) return detail::failure(CircuitError::Kind::TerminalMissing);
  const std::string& terminal = set->path.back().id;
  // The last relay must be a routable relay node and the target must have an edge to it. Both are
  // read in one pass over the graph, so they describe the same state.
  const bool attached = read_relay_graph([&](const FlowNetwork& graph) {
    const Node* node = graph.node(terminal);
    if (node == nullptr || node->node_type != dht::routing::RELAY_NODE || !graph.is_routable(terminal)) return false;
    const auto* edges = graph.edges(target);
    return edges != nullptr &&
           std::any_of(edges->begin(), edges->end(), [&](const routing::flow_net::Edge& edge) { return edge.to == terminal; });
  });
  if (!attached) return detail::failure(CircuitError::Kind::TerminalNotAttached);
  // A path with one entry has a terminal but no first hop, since path[0] is the sending end. The
  // test guards the path[1] access below.
  if (set->path.size() < 2) return detail::failure(CircuitError::Kind::FirstHopMissing);
  const std::string& first_hop = set->path[1].id;
  const auto policy = first_hop_policy(first_hop, set->path[0].id);
  if (!policy) return detail::failure(CircuitError::Kind::FirstHopPolicyMissing);
  return std::make_shared<session_route::PreparedSessionRoute>(id, first_hop, std::string(target), minimum_difficulty,
                                                               std::move(set), policy->work_quantum,
                                                               policy->difficulty);
}

// Tells whether a generation handed out earlier can still be used. It has to be live, its circuit
// known and not retiring, and its sessions able to encrypt. Failing the last test can also drop
// the set from the manager, so this is more than a query.
bool CircuitManager::is_current_session_generation(const session_route::CircuitSessionGeneration& generation) {
  if (!generation.sessions || !generation.sessions->live.load(std::memory_order_acquire)) return false;
  const bool usable = circuits_.inspect(generation.circuit_id, [](const Circuit& circuit) {
    // A circuit for which inspect gives no value counts as unusable.
    return !circuit.retiring();
  }).value_or(false);
  if (!usable) return false;
  if (generation.sessions->sessions_can_encrypt()) return true;
  const auto current = hop_session_sets_.get(generation.circuit_id);
  // Compares pointers so that an old generation can't throw out a newer set registered under the
  // same circuit id.
  if (current && current->get() == generation.sessions.get()) invalidate_hop_sessions(generation.circuit_id);
  return false;
}

// Picks the circuit for a target, by hint or by route selection. The difficulty and the target's
// attachments are checked first in both cases.
std::expected<CircuitId, CircuitError> CircuitManager::select_session_target(
    std::string_view target, std::uint64_t payload_len, const pow::Difficulty& minimum_difficulty,
    const crypto::SigningKey& sender, std::optional<CircuitId> hint) {
  if (auto valid = minimum_difficulty.validate_runtime(); !valid)
    return std::unexpected(CircuitError(CircuitError::Kind::Difficulty, pow::to_string(valid.error())));
  const std::string sender_text = crypto::AsymCrypt::verifying_key_to_string(sender.verifying_key());
  auto attachments = target_attachment_relays(target);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  if (attachments->empty()) return session_targets_detail::failure(CircuitError::Kind::NoTargetAttachment);
  if (hint) {
    // A hint that fails validation ends the call with its error; there is no fall back to another
    // circuit. A valid hint is returned without consulting the cached route or building anything.
    if (auto valid = validate_target_circuit_hint(*hint, *attachments); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    return *hint;
  }
  const TargetRouteRequest request{sender_text, target, *attachments, payload_len, minimum_difficulty};
  // The cached lease is looked up by sender and target together, so two senders to one target
  // don't share an entry.
  auto lease = select_or_build_target_circuit(request, cached_route_lease(route::route_key(sender_text, target)));
  if (!lease) return std::unexpected(std::move(lease.error()));
  return lease->circuit_id;
}

std::expected<CircuitId, CircuitError> CircuitManager::select_session_circuit(
    std::string_view target, std::uint64_t payload_len, const pow::Difficulty& minimum_difficulty,
    const crypto::SigningKey& sender, std::optional<CircuitId> hint) {
  // The target must parse as a verifying key, but the parsed key is dropped and the text is passed
  // on. select_session_target alone does not make this demand.
  if (auto key = crypto::AsymCrypt::verifying_key_from_string(target); !key)
    return std::unexpected(CircuitError(CircuitError::Kind::Crypto, crypto::to_string(key.error())));
  return select_session_target(target, payload_len, minimum_difficulty, sender, hint);
}

}  // namespace relay_lib::circuit
