#pragma once
// Packet-path telemetry of the receive task: the context of one stream (when it was
// accepted, when its reader started and ended, on which connection and stream) kept only
// while packet-path tracing is on, and the stream stages it reports for each sampled
// envelope of the stream. Also the receive-phase guard of the time the task spends with
// all 16 readers and delivery tasks busy.
//
//   auto accepted = co_await diagnostics::accept_stream(client, permits);   // receiver.hpp
//   diagnostics::observe_reader_saturation(guard, in_flight >= READER_LIMIT);
//   if (frame.diagnostic) frame.diagnostic->emit(block_digest, member_index);

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "relay_lib/metrics/receive_phases.hpp"

namespace korvane_client_lib::network::receiver::diagnostics {

inline constexpr std::string_view DIAGNOSTICS_MODULE = "korvane_client_lib::network::receiver::diagnostics";

inline constexpr std::string_view STAGE_STREAM_ACCEPTED = "endpoint_stream_accepted";
inline constexpr std::string_view STAGE_STREAM_READ_STARTED = "endpoint_stream_read_started";
inline constexpr std::string_view STAGE_STREAM_READ_COMPLETED = "endpoint_stream_read_completed";
inline constexpr std::string_view STAGE_ENVELOPE_PARSED = "endpoint_envelope_parsed";

// Times are microseconds on the packet-path clock.
struct StreamDiagnostic {
  std::optional<std::uint64_t> read_started_trace_us;
  std::optional<std::uint64_t> read_completed_trace_us;
  std::uint64_t stable_connection_id = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t accepted_trace_us = 0;

  // One TRACE event per stream stage whose time is known (accepted, read started, read
  // completed, in that order) for which a trace record is granted, naming the envelope's
  // block and its position in the stream.
  void emit(std::span<const std::uint8_t, 32> block_digest, std::uint64_t member_index) const;
};

// Starts the saturation guard when saturated and none runs; ends a running one as
// succeeded when no longer saturated.
void observe_reader_saturation(std::optional<relay_lib::metrics::receive_phases::ReceivePhaseGuard>& guard,
                               bool saturated);

}  // namespace korvane_client_lib::network::receiver::diagnostics
