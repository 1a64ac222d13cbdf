#include "korvane_client_lib/client/session/owned_send.hpp"

#include "platform/runtime/runtime.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"

namespace korvane_client_lib::client::session::owned_send {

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
  if (auto written = co_await held->write_all(envelope); !written) {
    co_return std::unexpected(ClientError::message(to_string(written.error())));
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
