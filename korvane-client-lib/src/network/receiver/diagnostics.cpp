/*
 * Accepts incoming QUIC streams under a capacity limit and records how long stages of receiving
 * take. A semaphore permit is obtained before a stream is awaited, and it travels in the
 * AcceptedStream with the stream halves, two phase guards and, when a capture time is available, a
 * StreamDiagnostic. That diagnostic writes its stage times as trace records when it is given the
 * block digest and member index. Reader saturation is measured separately, through a guard that
 * the caller keeps between calls.
 */
#include "network/receiver/diagnostics.hpp"

#include <array>
#include <string>
#include <utility>

#include "network/receiver/receiver.hpp"
#include "platform/log.hpp"
#include "platform/runtime/select.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace korvane_client_lib::network::receiver {

namespace diagnostics_detail {

namespace rt = platform::runtime;
namespace metrics = relay_lib::metrics;
namespace packet_path = relay_lib::telemetry::packet_path;
using metrics::receive_phases::ReceivePhase;
using metrics::receive_phases::ReceivePhaseCounters;
using metrics::receive_phases::ReceivePhaseGuard;

std::optional<ReceivePhaseGuard> start_counted_phase(ReceivePhase phase) {
  auto guard = metrics::METRICS->start_receive_phase(phase);
  if (guard) guard->add(&ReceivePhaseCounters::frames, 1);
  return guard;
}

using NextStream = std::expected<std::pair<std::optional<veltra::SendStream>, veltra::RecvStream>, std::string>;

// The first of the connection's next streams of either kind.
rt::Task<NextStream> next_stream(const relay_lib::transport::quic_client::QuicClient& client) {
  auto bidirectional = client.accept_bi();
  auto unidirectional = client.accept_uni();
  // Both accepts are raced and the first to finish decides, an error included. A unidirectional
  // stream has no sending half, which the empty optional tells the caller.
  auto first = co_await rt::select(std::move(bidirectional), std::move(unidirectional));
  if (first.index() == 0) {
    auto& stream = std::get<0>(first);
    if (!stream) co_return NextStream(std::unexpect, to_string(stream.error()));
    co_return NextStream(std::pair(std::optional(std::move(stream->first)), std::move(stream->second)));
  }
  auto& stream = std::get<1>(first);
  if (!stream) co_return NextStream(std::unexpect, to_string(stream.error()));
  co_return NextStream(std::pair(std::optional<veltra::SendStream>(), std::move(*stream)));
}

}  // namespace diagnostics_detail

namespace diagnostics {

void StreamDiagnostic::emit(std::span<const std::uint8_t, 32> block_digest, std::uint64_t member_index) const {
  namespace packet_path = relay_lib::telemetry::packet_path;
  // Stages not reached have no time and are skipped: a stream whose read began but didn't complete
  // gives at most two records.
  const std::array<std::pair<std::string_view, std::optional<std::uint64_t>>, 3> stages{
      std::pair{STAGE_STREAM_ACCEPTED, std::optional(accepted_trace_us)},
      std::pair{STAGE_STREAM_READ_STARTED, read_started_trace_us},
      std::pair{STAGE_STREAM_READ_COMPLETED, read_completed_trace_us}};
  std::optional<std::string> digest;
  for (const auto& [stage, at] : stages) {
    if (!at) continue;
    // Each stage asks for its own grant, so one may be dropped while another is written. The
    // record carries both the stage's time and the grant's.
    const auto grant = packet_path::record();
    if (!grant) continue;
    // The digest is turned into text at most once, and not at all when no stage is granted.
    if (!digest) {
      packet_path::Fingerprint fingerprint;
      std::copy(block_digest.begin(), block_digest.end(), fingerprint.bytes.begin());
      digest = packet_path::to_string(fingerprint);
    }
    const platform::log::Field fields[]{{"trace_sequence", grant->trace_sequence},
                                        {"trace_us", *at},
                                        {"emitted_trace_us", grant->trace_us},
                                        {"stage", stage},
                                        {"block_digest", *digest},
                                        {"stable_connection_id", stable_connection_id},
                                        {"stream_id", stream_id},
                                        {"member_index", member_index}};
    platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "",
                         std::span<const platform::log::Field>(fields));
  }
}

// Calls with true, true, false make one phase that runs from the first call to the third. While
// saturated, an existing guard is left alone so that its start stands; if none was given, the next
// saturated call asks again.
void observe_reader_saturation(std::optional<relay_lib::metrics::receive_phases::ReceivePhaseGuard>& guard,
                               bool saturated) {
  namespace metrics = relay_lib::metrics;
  if (saturated) {
    if (!guard) guard = metrics::METRICS->start_receive_phase(metrics::ReceivePhase::ReaderDispatchCapacitySaturated);
    return;
  }
  if (guard) guard->succeed();
  guard.reset();
}

platform::runtime::Task<std::expected<AcceptedStream, std::string>> accept_stream(
    const relay_lib::transport::quic_client::QuicClient& client,
    const std::shared_ptr<platform::runtime::Semaphore>& permits) {
  using namespace diagnostics_detail;
  std::optional<rt::SemaphorePermit> permit;
  // A free permit is taken without opening a wait phase, so FrameCapacityWait covers just the
  // calls that had to queue.
  if (auto ready = permits->try_acquire()) {
    permit = std::move(*ready);
  } else {
    auto waiting = metrics::METRICS->start_receive_phase(ReceivePhase::FrameCapacityWait);
    auto acquired = co_await permits->acquire();
    if (!acquired) {
      if (waiting) waiting->fail();
      co_return std::unexpected(std::string(rt::to_string(acquired.error())));
    }
    if (waiting) waiting->succeed();
    permit = std::move(*acquired);
  }
  // The permit is already held here, which keeps accepted streams within the semaphore's capacity.
  auto stream = co_await next_stream(client);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::optional<StreamDiagnostic> diagnostic;
  if (const auto accepted_at = packet_path::capture_time()) {
    StreamDiagnostic made;
    if (const auto connection = client.connection()) made.stable_connection_id = connection->stable_id();
    // The id must be read before the stream is moved into the result below.
    made.stream_id = stream->second.id().value();
    made.accepted_trace_us = *accepted_at;
    diagnostic = made;
  }
  // Both phases start here, at acceptance. The permit is shared, so its slot stays taken until the
  // last holder lets go.
  AcceptedStream accepted{std::move(stream->second), std::move(stream->first),
                          std::make_shared<rt::SemaphorePermit>(std::move(*permit)),
                          start_counted_phase(ReceivePhase::AcceptedStreamToFrameComplete),
                          start_counted_phase(ReceivePhase::AcceptedStreamToReaderStart), diagnostic};
  co_return accepted;
}

}  // namespace diagnostics

}  // namespace korvane_client_lib::network::receiver
