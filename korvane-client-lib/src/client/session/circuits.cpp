// The two preconditions of sending over a circuit: the connected relay is its first hop,
// and it has an active set of hop sessions.

#include "korvane_client_lib/client/relay_client.hpp"

namespace korvane_client_lib::client {

platform::runtime::Task<std::expected<void, ClientError>> RelayClient::ensure_session_circuit(
    relay_lib::circuit::CircuitId circuit_id) const {
  CircuitManager& circuits = *circuit_manager_;
  if (circuits.has_active_hop_sessions(circuit_id)) co_return std::expected<void, ClientError>();
  auto path = circuits.get_circuit(circuit_id);
  if (!path || path->empty()) co_return std::unexpected(ClientError::message("session circuit owner is unavailable"));
  std::string owner = std::move(path->front().id);
  path.reset();

  if (circuits.try_begin_verification(circuit_id)) {
    // The run logs its own outcome and records it in the circuit's health; what counts
    // here is whether it left the circuit with hop sessions.
    co_await circuits.verify_circuit_loopback(circuit_id, verification_transport(), keys_.signing_key, std::move(owner),
                                              false);
  } else if (!co_await circuits.wait_for_verification(circuit_id, identity_)) {
    co_return std::unexpected(ClientError::message("session circuit verification failed"));
  }
  if (circuits.has_active_hop_sessions(circuit_id)) co_return std::expected<void, ClientError>();
  co_return std::unexpected(ClientError::message("session circuit authentication is unavailable"));
}

std::expected<void, ClientError> RelayClient::ensure_first_hop(const relay_lib::circuit::CircuitId& circuit_id) const {
  auto first = circuit_manager_->circuit_first_hop(circuit_id);
  if (!first) return std::unexpected(ClientError::message("session circuit first hop is unavailable"));
  if (!relay_identity_->holds(*first)) {
    return std::unexpected(ClientError::message("connected relay is not the session circuit first hop"));
  }
  return {};
}

}  // namespace korvane_client_lib::client
