/*
 * Answers the receive path by combining the host's own lookups with the peer sessions, the runtime
 * clock and the packet handlers. The identity lookups return nothing when the identity is not
 * known, while the live steps return a LiveReceiveError whose kind names the step that failed and
 * whose text comes from the underlying error. Application data goes to the delivery host, if there
 * is one.
 */
#include "korvane_client_lib/network/receiver/host.hpp"

#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "packet/handlers.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"

namespace korvane_client_lib::network::receiver {

std::optional<RelayClient> ReceiveHost::current_identity_client(const IdentityViews& views,
                                                                std::string_view identity) const {
  auto state = identity_receive_state(views, identity);
  if (!state) return std::nullopt;
  return std::move(state->view.client);
}

// Both parts come from a single receiver_identity lookup, so the peer sessions and the active
// signal belong to the same registration.
std::optional<live::LiveRegistration<ReceiveHost::PeerSessions>> ReceiveHost::live_registration(
    std::string_view identity) const {
  auto registered = receiver_identity(identity);
  if (!registered) return std::nullopt;
  return live::LiveRegistration<PeerSessions>{std::move(registered->peer_sessions), std::move(registered->active)};
}

// Looks the session up in the peer sessions the packet itself carries, not through an identity,
// and returns the wait for its retirement without waiting here.
std::expected<platform::runtime::WaitForCancellation, live::LiveReceiveError> ReceiveHost::receive_session_retired(
    const Packet& packet) const {
  auto session = packet.peer_sessions()->receiver(packet.session_id());
  if (!session) {
    return std::unexpected(live::LiveReceiveError{live::LiveReceiveError::Kind::ReceiveSession,
                                                  relay_lib::transport::peer_authentication::to_string(session.error())});
  }
  return (*session)->retired();
}

std::expected<platform::Instant, live::LiveReceiveError> ReceiveHost::signed_deadline(std::uint64_t timestamp_ns) const {
  // Uses the runtime's clock, as process_legacy_messages does for the deadline it gives to
  // timeout_at.
  auto deadline = relay_lib::circuit::session_offer_guard::signed_timestamp_deadline_now(
      static_cast<std::int64_t>(timestamp_ns), platform::runtime::clock());
  if (!deadline) {
    return std::unexpected(
        live::LiveReceiveError{live::LiveReceiveError::Kind::SignedTimestamp, relay_lib::circuit::to_string(deadline.error())});
  }
  return *deadline;
}

platform::runtime::Task<std::expected<std::pair<live::LivePayload, platform::Instant>, live::LiveReceiveError>>
ReceiveHost::commit_live(Packet& packet) {
  // Gives up the inner packet whether or not the commit succeeds, so a caller reads what it still
  // needs from `packet` beforehand. `packet` is a reference and must stay alive until this task
  // has run.
  auto committed = co_await client::session::VerifiedSessionPacket::commit_with_deadline(std::move(packet.packet()));
  if (!committed) co_return std::unexpected(live::LiveReceiveError{live::LiveReceiveError::Kind::Commit, committed.error().text()});
  co_return std::move(*committed);
}

std::expected<void, live::LiveReceiveError> ReceiveHost::validate_authenticated_endpoint(
    std::string_view identity, const std::string& sender, const live::AuthenticatedEndpoint& endpoint) const {
  // The peer-session operations take the engine mutably only to reach shared state.
  auto& host = const_cast<ReceiveHost*>(this)->peer_session_host();
  auto valid = peer_sessions::validate_authenticated_endpoint(host, identity, sender, endpoint);
  if (!valid) {
    return std::unexpected(live::LiveReceiveError{live::LiveReceiveError::Kind::Endpoint,
                                                  relay_lib::transport::peer_authentication::to_string(valid.error())});
  }
  return {};
}

platform::runtime::Task<bool> ReceiveHost::handle_authenticated_data_packet(std::string identity, std::string sender,
                                                                           packet::DataPacket data,
                                                                           std::uint64_t signed_timestamp_ns) {
  // Kept as a local of the coroutine because the handler works on `*delivery` across the co_await.
  // Without a delivery host the packet is not handled and the result is false.
  const auto delivery = delivery_host();
  if (!delivery) co_return false;
  co_return co_await packet::handle_authenticated_data_packet(*delivery, stream_cache(), std::move(data),
                                                              std::move(identity), std::move(sender),
                                                              signed_timestamp_ns);
}

}  // namespace korvane_client_lib::network::receiver
