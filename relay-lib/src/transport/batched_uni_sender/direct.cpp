#include "relay_lib/transport/batched_uni_sender/direct.hpp"

#include <algorithm>
#include <utility>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/transport/quic/session_protocols.hpp"
#include "transport/batched_uni_sender/path_trace.hpp"

namespace relay_lib::transport::batched_uni_sender::direct {

using metrics::send_phases::SendPhase;
using metrics::send_phases::SendPhaseScope;
using platform::Instant;
using platform::runtime::Task;

SendResult validate_payload(platform::ByteView payload) {
  if (payload.empty()) return std::unexpected(SendError::of(SendErrorKind::EmptyPayload));
  if (payload.size() > MAX_PAYLOAD_BYTES) return std::unexpected(SendError::of(SendErrorKind::PayloadExceedsLimit));
  return {};
}

SendResult ensure_not_expired(SignedDeadline deadline, Instant now) {
  if (deadline && now >= *deadline) return std::unexpected(SendError::of(SendErrorKind::Expired));
  return {};
}

SendResult ensure_not_expired(SignedDeadline deadline) { return ensure_not_expired(deadline, platform::runtime::now()); }

SendError deadline_error(SignedDeadline deadline, std::string_view timeout_text) {
  if (!ensure_not_expired(deadline)) return SendError::of(SendErrorKind::Expired);
  return SendError::timed_out(timeout_text);
}

Instant earliest_deadline(Instant instant, SignedDeadline deadline) {
  return deadline ? std::min(instant, *deadline) : instant;
}

bool batch_protocol_negotiated(const veltra::Connection& connection) {
  const auto handshake = connection.handshake_data();
  if (!handshake || !handshake->protocol) return false;
  const auto& protocol = *handshake->protocol;
  return std::string_view(reinterpret_cast<const char*>(protocol.data()), protocol.size()) == quic::SESSION_BATCH_V1;
}

Task<std::expected<veltra::SendStream, SendError>> open_stream_until(const veltra::Connection& connection,
                                                                    Instant limit, SignedDeadline deadline,
                                                                    std::string_view timeout_text) {
  auto opened = co_await platform::runtime::timeout_at(earliest_deadline(limit, deadline), connection.open_uni());
  if (!opened) co_return std::unexpected(deadline_error(deadline, timeout_text));
  if (!*opened) co_return std::unexpected(SendError::connection(std::move(opened->error())));
  co_return std::move(**opened);
}

Task<std::expected<Instant, SendError>> write_stream_finished_at_traced(std::optional<std::uint64_t> trace,
                                                                        Instant send_limit, SignedDeadline deadline,
                                                                        veltra::SendStream& stream,
                                                                        platform::ByteView payload,
                                                                        std::string_view timeout_text) {
  const std::uint64_t stream_id = stream.id().value();
  const std::uint64_t size = payload.size();
  // Nothing was finished on any failure path: the stream is abandoned with code 0.
  auto failed = [&](SendError error) {
    (void)stream.reset(veltra::VarInt());
    path_trace::stream(trace, stream_id, size, path_trace::WRITE_FAILED);
    return std::unexpected(std::move(error));
  };
  auto in_time = [&]() -> SendResult {
    if (auto fresh = ensure_not_expired(deadline); !fresh) return fresh;
    if (platform::runtime::now() >= send_limit) return std::unexpected(SendError::timed_out(timeout_text));
    return {};
  };

  if (auto ready = in_time(); !ready) co_return failed(std::move(ready.error()));
  path_trace::stream(trace, stream_id, size, path_trace::WRITE_STARTED);
  auto written =
      co_await platform::runtime::timeout_at(earliest_deadline(send_limit, deadline), stream.write_all(payload));
  if (!written) co_return failed(deadline_error(deadline, timeout_text));
  if (!*written) co_return failed(SendError::write(std::move(written->error())));
  path_trace::stream(trace, stream_id, size, path_trace::WRITE_ACCEPTED);
  if (auto ready = in_time(); !ready) co_return failed(std::move(ready.error()));
  if (!stream.finish()) co_return failed(SendError::of(SendErrorKind::ClosedStream));
  const Instant finished_at = platform::runtime::now();
  path_trace::stream(trace, stream_id, size, path_trace::FIN_ACCEPTED);
  co_return finished_at;
}

Task<SendResult> write_stream_until(veltra::SendStream& stream, platform::ByteView payload, SignedDeadline deadline,
                                    std::string_view timeout_text) {
  const Instant limit = platform::runtime::now() + SEND_LIMIT;
  auto finished = co_await write_stream_finished_at_traced(std::nullopt, limit, deadline, stream, payload, timeout_text);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return SendResult();
}

namespace direct_send_detail {

// The write and finish of an open stream under its measurement, then the hand-over to the
// observer and the byte count.
Task<SendResult> write_and_offer(SendPhaseScope scope, const veltra::Connection& connection,
                                 completion_observer::CompletionObserver& observer, veltra::SendStream stream,
                                 platform::ByteView payload, Instant send_limit, SignedDeadline deadline) {
  const bool traced = path_trace::envelope(connection, payload, path_trace::STREAM_MEMBER,
                                           path_trace::StreamMember{stream.id().value(), 0});
  const std::optional<std::uint64_t> trace = traced ? std::optional(connection.stable_id()) : std::nullopt;
  auto& metrics = observer.metrics();
  auto finished = co_await metrics.measure_send_phase(
      scope, SendPhase::QuicWrite,
      write_stream_finished_at_traced(trace, send_limit, deadline, stream, payload, DIRECT_SEND_TIMED_OUT));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  observer.offer(connection, std::move(stream), payload.size(), *finished, traced);
  metrics.record_bytes_sent(payload.size());
  co_return SendResult();
}

}  // namespace direct_send_detail

Task<SendResult> send_direct_until(const veltra::Connection& connection,
                                   completion_observer::CompletionObserver& observer, platform::ByteView payload,
                                   SignedDeadline deadline) {
  if (auto fresh = ensure_not_expired(deadline); !fresh) co_return fresh;
  path_trace::envelope(connection, payload, path_trace::OPEN_STARTED, std::nullopt);
  const Instant limit = platform::runtime::now() + SEND_LIMIT;
  auto opened = co_await observer.metrics().measure_send_phase(
      SendPhaseScope::UnmanagedDirectTransport, SendPhase::QuicOpen,
      open_stream_until(connection, limit, deadline, DIRECT_SEND_TIMED_OUT));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await direct_send_detail::write_and_offer(SendPhaseScope::UnmanagedDirectTransport, connection,
                                                         observer, std::move(*opened), payload, limit, deadline);
}

Task<SendResult> send_reserved_for_scope(SendPhaseScope scope, const veltra::Connection& connection,
                                         completion_observer::CompletionObserver& observer, platform::ByteView payload,
                                         SignedDeadline deadline, emission_gate::EmissionReservation reservation,
                                         PreWriteCheck check) {
  auto not_emitted = [](SendError error) { return std::unexpected(SendError::pre_emission(std::move(error))); };
  if (auto valid = validate_payload(payload); !valid) co_return not_emitted(std::move(valid.error()));
  if (auto fresh = ensure_not_expired(deadline); !fresh) co_return not_emitted(std::move(fresh.error()));
  if (auto shrunk = reservation.shrink_to(payload.size()); !shrunk) {
    co_return not_emitted(SendError::emission(shrunk.error()));
  }
  path_trace::envelope(connection, payload, path_trace::OPEN_STARTED, std::nullopt);
  const Instant open_limit = platform::runtime::now() + SEND_LIMIT;
  auto opened = co_await observer.metrics().measure_send_phase(
      scope, SendPhase::QuicOpen, open_stream_until(connection, open_limit, deadline, DIRECT_SEND_TIMED_OUT));
  if (!opened) co_return not_emitted(std::move(opened.error()));
  veltra::SendStream stream = std::move(*opened);
  if (auto started = reservation.start(); !started) {
    (void)stream.reset(veltra::VarInt());
    co_return not_emitted(SendError::emission(started.error()));
  }
  if (check) {
    if (auto allowed = check(); !allowed) {
      (void)stream.reset(veltra::VarInt());
      co_return not_emitted(SendError::with_text(SendErrorKind::PreWriteCheck, std::move(allowed.error())));
    }
  }
  const Instant write_limit = platform::runtime::now() + SEND_LIMIT;
  co_return co_await direct_send_detail::write_and_offer(scope, connection, observer, std::move(stream), payload,
                                                         write_limit, deadline);
}

Task<SendResult> send_direct_reserved(const veltra::Connection& connection,
                                      completion_observer::CompletionObserver& observer, platform::ByteView payload,
                                      SignedDeadline deadline, emission_gate::EmissionReservation reservation,
                                      PreWriteCheck check) {
  return send_reserved_for_scope(SendPhaseScope::ReservedLiveSession, connection, observer, payload, deadline,
                                 std::move(reservation), std::move(check));
}

}  // namespace relay_lib::transport::batched_uni_sender::direct
