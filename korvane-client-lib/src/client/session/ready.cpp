// Pre-write readiness of a prepared live-session packet: its credit resized to the
// envelope's real size before the packet's signed deadline.

#include "client/managed_deadline.hpp"
#include "korvane_client_lib/client/relay_client.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"

namespace korvane_client_lib::client {

platform::runtime::Task<std::expected<platform::Instant, ClientError>> RelayClient::ready_managed_session_packet(
    session::PreparedSessionPacket& packet) const {
  namespace rt = platform::runtime;
  if (packet.permit.gate() != identity_view_->emission_gate()) {
    co_return std::unexpected(ClientError::message("managed payload permit belongs to a different relay identity view"));
  }
  const platform::ByteView envelope = packet.envelope.as_slice();
  auto timestamp = relay_lib::api::SessionEnvelopeRef::timestamp_from_bytes(envelope);
  if (!timestamp) co_return std::unexpected(ClientError::message(relay_lib::api::to_string(timestamp.error())));
  auto deadline = relay_lib::circuit::session_offer_guard::signed_timestamp_deadline_now(
      static_cast<std::int64_t>(*timestamp), rt::clock());
  if (!deadline) co_return std::unexpected(ClientError::of(ClientError::Kind::SignedSessionPacketExpired));

  auto adjusted = co_await managed_before_deadline(*deadline, packet.permit.adjust(envelope.size()));
  if (!adjusted) {
    if (!(rt::now() < *deadline)) co_return std::unexpected(ClientError::of(ClientError::Kind::SignedSessionPacketExpired));
    co_return std::unexpected(std::move(adjusted.error()));
  }
  co_return *deadline;
}

}  // namespace korvane_client_lib::client
