#include "korvane_client_lib/client/session/owned_send.hpp"

#include <algorithm>

#include "platform/runtime/runtime.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"

namespace korvane_client_lib::client::session::owned_send {

namespace owned_send_detail {

constexpr std::size_t WRITE_PIECE = 16 * 1'024;

}  // namespace owned_send_detail

std::expected<void, ClientError> ResetOnDropSendStream::finish() {
  if (!stream_) return std::unexpected(ClientError::message(std::string(STREAM_UNAVAILABLE)));
  if (auto finished = stream_->finish(); !finished) return std::unexpected(ClientError::message(to_string(finished.error())));
  stream_.reset();
  return {};
}

platform::runtime::Task<std::expected<void, ClientError>> send(
    const relay_lib::transport::quic_client::QuicClient& first_hop, const ValidityCheck& validate,
    relay_lib::transport::emission_gate::EmissionReservation& reservation,
    const relay_lib::transport::peer_authentication::PeerSessionManager& peer_sessions, const std::string& peer,
    const relay_lib::transport::peer_authentication::SharedSendSession& sender, platform::ByteView envelope,
    platform::Instant signed_deadline) {
  if (auto valid = validate(); !valid) co_return valid;
  auto opened = co_await first_hop.open_uni();
  if (!opened) co_return std::unexpected(ClientError::message(opened.error().message));
  ResetOnDropSendStream stream(std::move(*opened));
  if (auto valid = validate(); !valid) co_return valid;
  if (auto started = reservation.start(); !started) {
    co_return std::unexpected(
        ClientError::message(std::string(relay_lib::transport::emission_gate::to_string(started.error()))));
  }
  if (!peer_sessions.is_current_sender(peer, sender)) {
    reservation.unstart();  // nothing was written: dropping it refunds the credit
    co_return std::unexpected(ClientError::of(ClientError::Kind::SessionChanged));
  }
  veltra::SendStream* held = stream.stream();
  if (held == nullptr) co_return std::unexpected(ClientError::message(std::string(STREAM_UNAVAILABLE)));
  // In pieces, with the prepared session checked before each: a change while the stream
  // waits for budget ends the write before its next piece.
  for (std::size_t offset = 0; offset < envelope.size(); offset += owned_send_detail::WRITE_PIECE) {
    if (offset != 0) {
      if (auto valid = validate(); !valid) co_return valid;
    }
    const platform::ByteView piece = envelope.subspan(offset, std::min(owned_send_detail::WRITE_PIECE, envelope.size() - offset));
    auto written = co_await held->write_all(piece);
    if (!written) co_return std::unexpected(ClientError::message(to_string(written.error())));
  }
  if (auto valid = validate(); !valid) co_return valid;
  if (!(platform::runtime::now() < signed_deadline)) {
    co_return std::unexpected(ClientError::of(ClientError::Kind::OwnedSendExpired));
  }
  if (auto finished = stream.finish(); !finished) co_return finished;
  relay_lib::metrics::METRICS->record_bytes_sent(envelope.size());
  co_return std::expected<void, ClientError>();
}

}  // namespace korvane_client_lib::client::session::owned_send
