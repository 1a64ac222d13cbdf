// Live-session packet preparation: a preparation slot, the session circuit, the route over
// its hop sessions, credit for the first-hop size bound, then sealing and mining.

#include "korvane_client_lib/client/relay_client.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "relay_lib/mining/session_packet.hpp"

namespace korvane_client_lib::client {

namespace prepare_detail {

namespace metrics = relay_lib::metrics;
namespace session_route = relay_lib::circuit::session_route;

// What the paced part of a preparation yields.
struct PacedRoute {
  std::shared_ptr<session_route::PreparedSessionRoute> route;
  pacing::ManagedPayloadPermit permit;
  std::optional<platform::runtime::SemaphorePermit> slot;
  session_route::CircuitSessionGeneration generation;
  relay_lib::pow::Difficulty difficulty;
};

struct RouteAndBound {
  std::shared_ptr<session_route::PreparedSessionRoute> route;
  std::uint64_t bound = 0;
};

std::expected<RouteAndBound, ClientError> route_and_bound(CircuitManager& circuits,
                                                          const relay_lib::circuit::CircuitId& circuit_id,
                                                          const std::string& target, std::size_t payload,
                                                          std::size_t owner_len) {
  auto route = circuits.prepare_session_target(circuit_id, target, DEFAULT_EXPRESS_DIFFICULTY);
  if (!route) return std::unexpected(ClientError::message(to_string(route.error())));
  auto bound = (*route)->first_hop_packet_size_bound(payload, owner_len);
  if (!bound) return std::unexpected(ClientError::message(relay_lib::mining::to_string(bound.error())));
  return RouteAndBound{std::move(*route), *bound};
}

}  // namespace prepare_detail

std::expected<void, relay_lib::crypto::PreparedCipherError> session::ensure_supported_session_plaintext_size(
    std::size_t length) {
  if (length > MAX_SESSION_PLAINTEXT) {
    return std::unexpected(relay_lib::crypto::PreparedCipherError(relay_lib::crypto::PreparedCipherError::Kind::PayloadTooLarge));
  }
  return {};
}

std::expected<session::SessionPlaintext, relay_lib::crypto::PreparedCipherError> session::SessionPlaintext::checked(
    platform::Bytes bytes) {
  if (auto size = ensure_supported_session_plaintext_size(bytes.size()); !size) return std::unexpected(size.error());
  return SessionPlaintext(std::move(bytes));
}

namespace prepare_detail {

// Everything up to the credit: run as one measured phase, so a drop anywhere releases what
// it took so far.
platform::runtime::Task<std::expected<PacedRoute, ClientError>> pace(const RelayClient& client, std::string endpoint,
                                                                     relay_lib::circuit::CircuitId circuit_id,
                                                                     std::size_t payload,
                                                                     const relay_lib::crypto::session::SendSession& sender) {
  const IdentityViewState& view = *client.identity_view();
  auto slot = view.emission_gate()->try_admit_preparation();
  if (!slot) {
    co_return std::unexpected(
        ClientError::message(std::string(relay_lib::transport::emission_gate::to_string(slot.error()))));
  }
  if (auto ready = co_await client.ensure_session_circuit(circuit_id); !ready) co_return std::unexpected(ready.error());
  auto target = session_route::target::SessionTarget::for_session(endpoint, sender);
  if (!target) co_return std::unexpected(ClientError::message(to_string(target.error())));

  CircuitManager& circuits = *client.circuit_manager();
  auto first = route_and_bound(circuits, circuit_id, target->identity(), payload, client.identity().size());
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto permit = co_await view.payload_pacer()->acquire(sender.state().expires(), first->bound);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  RouteAndBound chosen = std::move(*first);
  if (permit->waited()) {
    // The credit came only after queueing: the route may have changed meanwhile.
    auto again = route_and_bound(circuits, circuit_id, target->identity(), payload, client.identity().size());
    if (!again) co_return std::unexpected(std::move(again.error()));
    chosen = std::move(*again);
    if (auto adjusted = co_await permit->adjust(chosen.bound); !adjusted) {
      co_return std::unexpected(std::move(adjusted.error()));
    }
  }
  auto generation = chosen.route->session_generation();
  const auto difficulty = chosen.route->mining_difficulty(payload + session::SESSION_SEAL_OVERHEAD);
  co_return PacedRoute{std::move(chosen.route), std::move(*permit), std::move(*slot), std::move(generation),
                       difficulty};
}

}  // namespace prepare_detail

platform::runtime::Task<std::expected<session::PreparedSessionPacket, ClientError>>
RelayClient::prepare_live_session_packet_for_endpoint(std::string endpoint, relay_lib::circuit::CircuitId circuit_id,
                                                      session::SessionPlaintext payload,
                                                      session::SharedSendSession sender,
                                                      session::SendPhaseScope scope) const {
  namespace metrics = prepare_detail::metrics;
  metrics::RelayMetrics& relay_metrics = *metrics::METRICS;
  auto pacing = prepare_detail::pace(*this, std::move(endpoint), circuit_id, payload.size(), *sender);
  auto paced = co_await relay_metrics.measure_send_phase(scope, metrics::SendPhase::PrepareAndPace, std::move(pacing));
  if (!paced) co_return std::unexpected(std::move(paced.error()));

  const platform::Instant started = relay_metrics.clock().now();
  metrics::SendPhaseGuard phase = relay_metrics.start_send_phase_at(scope, metrics::SendPhase::PackageElapsed, started);
  auto packing = relay_lib::mining::pack_session_packet(keys_.signing_key, std::move(sender), std::move(paced->route),
                                                        payload.bytes());
  auto packed = co_await std::move(packing);
  const std::optional<platform::Duration> measured = phase.complete(!packed);
  if (!packed) co_return std::unexpected(ClientError::message(relay_lib::mining::to_string(packed.error())));
  circuit_manager_->record_mining_sample(paced->difficulty, measured.value_or(relay_metrics.clock().now() - started));
  co_return session::PreparedSessionPacket{std::move(*packed), std::move(paced->generation), std::move(paced->permit),
                                           std::move(paced->slot), scope};
}

}  // namespace korvane_client_lib::client
