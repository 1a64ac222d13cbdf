#pragma once
// Writing one signed packet on a unidirectional stream of its own, within 5 s and the
// packet's optional signed deadline: the stream is opened, written, finished and handed to
// the connection's completion observer, or reset with code 0 when the write fails. Opens
// and writes are measured as send phases; sampled session envelopes are traced.
//
//   // the batched sender's unqueued path and plain message sends
//   auto sent = co_await direct::send_direct_until(connection, *observer, bytes, deadline);
//   // live packets, paid for with an emission reservation the caller took
//   auto sent = co_await direct::send_direct_reserved(connection, *observer, bytes, deadline,
//                                                     std::move(reservation), check);
//   if (!sent && sent.error().find_pre_emission()) ...;   // never left: may be sent again
//
// Every coroutine here borrows its arguments: await it where it is made.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/metrics/send_phases.hpp"
#include "relay_lib/transport/batched_uni_sender/error.hpp"
#include "relay_lib/transport/completion_observer.hpp"
#include "relay_lib/transport/emission_gate.hpp"
#include "veltra/connection.hpp"

namespace relay_lib::transport::batched_uni_sender::direct {

// The wire payload limit.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 1'049'088;
// Every open and every write (with its finish) is bounded by this, from its own start.
inline constexpr platform::Duration SEND_LIMIT = std::chrono::seconds(5);
inline constexpr std::string_view DIRECT_SEND_TIMED_OUT = "batch sender direct send timed out";

// The latest instant at which a signed packet may still be emitted; reached at the instant
// itself. None: never reached.
using SignedDeadline = std::optional<platform::Instant>;
using SendResult = std::expected<void, SendError>;

// Run once after the stream is open and the reservation started, before any byte is
// written; an error (its text) refuses the write.
using PreWriteCheck = std::move_only_function<std::expected<void, std::string>()>;

// 1 to 1,049,088 bytes.
SendResult validate_payload(platform::ByteView payload);
// Expired when the deadline is reached at `now`.
SendResult ensure_not_expired(SignedDeadline deadline, platform::Instant now);
// At the runtime's current instant.
SendResult ensure_not_expired(SignedDeadline deadline);
// A wait that ran out: Expired when the deadline is reached, else TimedOut with the text.
SendError deadline_error(SignedDeadline deadline, std::string_view timeout_text);
platform::Instant earliest_deadline(platform::Instant instant, SignedDeadline deadline);
// The connection negotiated the batch protocol, the one that carries stream batches.
bool batch_protocol_negotiated(const veltra::Connection& connection);

// Opens a unidirectional stream, waiting at most until `limit` (or the deadline, whichever
// comes first).
platform::runtime::Task<std::expected<veltra::SendStream, SendError>> open_stream_until(
    const veltra::Connection& connection, platform::Instant limit, SignedDeadline deadline,
    std::string_view timeout_text);

// Writes the payload and finishes the stream by the send limit and the deadline; the
// instant the finish was accepted. On failure the stream is reset with code 0. `trace` is
// the connection's stable id when a packet on the stream is traced.
platform::runtime::Task<std::expected<platform::Instant, SendError>> write_stream_finished_at_traced(
    std::optional<std::uint64_t> trace, platform::Instant send_limit, SignedDeadline deadline,
    veltra::SendStream& stream, platform::ByteView payload, std::string_view timeout_text);

// The same without trace, with the send limit 5 s from now.
platform::runtime::Task<SendResult> write_stream_until(veltra::SendStream& stream, platform::ByteView payload,
                                                       SignedDeadline deadline, std::string_view timeout_text);

// One stream for the packet; one 5 s limit covers the open, the write and the finish.
// Measured in scope UnmanagedDirectTransport.
platform::runtime::Task<SendResult> send_direct_until(const veltra::Connection& connection,
                                                      completion_observer::CompletionObserver& observer,
                                                      platform::ByteView payload, SignedDeadline deadline);

// A reserved send: the reservation is shrunk to the payload, started after the open and
// before the check and the write, and released when the call ends. Failures before the
// write are PreEmission errors; a write error is not (bytes may have left). The write gets
// a fresh 5 s after the open.
platform::runtime::Task<SendResult> send_reserved_for_scope(
    metrics::send_phases::SendPhaseScope scope, const veltra::Connection& connection,
    completion_observer::CompletionObserver& observer, platform::ByteView payload, SignedDeadline deadline,
    emission_gate::EmissionReservation reservation, PreWriteCheck check);

// send_reserved_for_scope in scope ReservedLiveSession.
platform::runtime::Task<SendResult> send_direct_reserved(const veltra::Connection& connection,
                                                         completion_observer::CompletionObserver& observer,
                                                         platform::ByteView payload, SignedDeadline deadline,
                                                         emission_gate::EmissionReservation reservation,
                                                         PreWriteCheck check);

}  // namespace relay_lib::transport::batched_uni_sender::direct
