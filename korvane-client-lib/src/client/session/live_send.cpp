// Live-session sends on the first hop's relay client: the routed send, whose attempts each
// prepare, ready and write the packet while the retry rule decides whether another follows;
// and the one write of a packet prepared ahead.

#include <algorithm>
#include <memory>

#include "client/session/live_retry.hpp"
#include "korvane_client_lib/client/relay_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "relay_lib/transport/batched_uni_sender/direct.hpp"

namespace korvane_client_lib::client {

namespace live_send_detail {

namespace metrics = relay_lib::metrics;
namespace rt = platform::runtime;
constexpr auto LIVE_SEND_SCOPE = metrics::SendPhaseScope::ReservedLiveSession;

}  // namespace live_send_detail

platform::runtime::Task<std::expected<void, ClientError>> RelayClient::send_live_session_packet(
    relay_lib::circuit::CircuitId circuit_id, std::string peer, session::SessionPlaintext payload,
    session::SharedSendSession sender, EnsureSender ensure_sender) const {
  using namespace live_send_detail;
  if (auto first = ensure_first_hop(circuit_id); !first) co_return std::unexpected(std::move(first.error()));

  // A retry ensures the sender again: the manager's current one, or a new one.
  std::optional<session::SharedSendSession> current = std::move(sender);
  // The lambda lives in the retry's frame and refers only to this frame's locals.
  auto each_attempt = [&](int retries) -> rt::Task<std::expected<void, session::LiveAttemptFailure>> {
    if (retries > 0) current.reset();
    if (!current) {
      auto ensuring = ensure_sender();
      auto ensured = co_await std::move(ensuring);
      if (!ensured) co_return std::unexpected(session::LiveAttemptFailure{std::move(ensured.error()), true});
      current = std::move(*ensured);
    }
    // One attempt: prepare, ready and write. Errors of the preparation end the send; the
    // others are looked at by the retry rule.
    auto preparing = prepare_live_session_packet_for_endpoint(peer, circuit_id, payload, *current, LIVE_SEND_SCOPE);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(session::LiveAttemptFailure{std::move(prepared.error()), true});
    auto readiness = ready_managed_session_packet(*prepared);
    auto deadline = co_await metrics::METRICS->measure_send_phase(LIVE_SEND_SCOPE, metrics::SendPhase::PrewriteReady,
                                                                  std::move(readiness));
    if (!deadline) co_return std::unexpected(session::LiveAttemptFailure{std::move(deadline.error())});
    auto reservation = std::move(prepared->permit).into_reservation();
    if (!reservation) co_return std::unexpected(session::LiveAttemptFailure{std::move(reservation.error())});

    // The check runs after the stream is open and the reservation started, before any byte.
    auto changed = std::make_shared<bool>(false);
    relay_lib::transport::batched_uni_sender::direct::PreWriteCheck check =
        [peer_sessions = peer_sessions_, peer, sent_with = *current, changed]() -> std::expected<void, std::string> {
      if (peer_sessions->is_current_sender(peer, sent_with)) return {};
      *changed = true;
      return std::unexpected(ClientError::of(ClientError::Kind::SessionChanged).text());
    };
    auto writing = transport_->send_serialized_pre_reserved(std::move(prepared->envelope), *deadline,
                                                            std::move(*reservation), std::move(check),
                                                            LIVE_SEND_SCOPE);
    auto sent = co_await std::move(writing);
    if (!sent) {
      const std::string text = relay_lib::transport::batched_uni_sender::to_string(sent.error());
      if (*changed) {
        co_return std::unexpected(
            session::LiveAttemptFailure{ClientError::of(ClientError::Kind::SessionChanged).context(text)});
      }
      co_return std::unexpected(session::LiveAttemptFailure{ClientError::message(text)});
    }
    circuit_manager_->record_emission(circuit_id);
    co_return std::expected<void, session::LiveAttemptFailure>();
  };
  auto retrying = session::retry_live_attempts(std::move(each_attempt));
  co_return co_await std::move(retrying);
}

platform::runtime::Task<std::expected<void, ClientError>> RelayClient::send_prepared_live_session_packet(
    session::PreparedLiveSessionPacket& prepared, relay_lib::circuit::CircuitId circuit_id,
    const PeerSessionManager& sessions, session::owned_send::ValidityCheck still_current) const {
  using namespace live_send_detail;
  constexpr auto SCOPE = metrics::SendPhaseScope::GuardedOwnedControl;
  session::PreparedSessionPacket& packet = prepared.packet;
  auto readiness = ready_managed_session_packet(packet);
  auto deadline = co_await metrics::METRICS->measure_send_phase(SCOPE, metrics::SendPhase::PrewriteReady,
                                                                std::move(readiness));
  if (!deadline) co_return std::unexpected(std::move(deadline.error()));
  auto reservation = std::move(packet.permit).into_reservation();
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  if (!(rt::now() < *deadline)) co_return std::unexpected(ClientError::of(ClientError::Kind::OwnedSendExpired));
  const platform::ByteView envelope = packet.envelope.as_slice();
  if (auto shrunk = reservation->shrink_to(envelope.size()); !shrunk) {
    co_return std::unexpected(
        ClientError::message(std::string(relay_lib::transport::emission_gate::to_string(shrunk.error()))));
  }
  if (auto current = still_current(); !current) co_return std::unexpected(std::move(current.error()));

  const platform::Instant limit = std::min(rt::now() + session::owned_send::OWNED_SEND_LIMIT, *deadline);
  auto writing = session::owned_send::send(*transport_, still_current, *reservation, sessions, prepared.peer,
                                           prepared.sender, envelope, *deadline);
  auto written = co_await rt::timeout_at(limit, std::move(writing));
  {
    auto released = std::move(*reservation);  // settles the gate, refunding what was not spent
  }
  if (!written) {
    co_return std::unexpected(ClientError::of(rt::now() < *deadline ? ClientError::Kind::OwnedSendTimedOut
                                                                    : ClientError::Kind::OwnedSendExpired));
  }
  if (!*written) co_return std::unexpected(std::move(written->error()));
  circuit_manager_->record_emission(circuit_id);
  packet.preparation_slot.reset();
  co_return std::expected<void, ClientError>();
}

}  // namespace korvane_client_lib::client
