#pragma once
// The receive task of one relay connection: it accepts every stream the relay opens, reads
// each whole (at most 1,049,088 bytes, within 2 s) in a reader task of its own, which also
// splits stream batches where the connection negotiated them and classifies the messages
// (messages.hpp), and runs the processing of each stream's legacy messages in a delivery
// task. The connection's loop itself verifies and decrypts nothing. It owns the
// connection's live dispatch and mailbox dispatch. At most 16 streams are between accept
// and the end of their processing: each holds a reader permit until its last holder (the
// reader, the loop, a delivery task or a staged live packet) lets go.
//
// The costly proofs of work of its streams are checked on the connection's proof-check lane
// (client/proof_checks.hpp), which the task closes however it ends.
//
// When the connection closes, the engine shuts down or is gone, or accepting fails, the
// task closes the connection, clears the relay's bandwidth policy and, while the engine
// still exists, detaches the connection from it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "network/receiver/messages.hpp"
#include "platform/bytes.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "veltra/connection/recv_stream.hpp"

namespace korvane_client_lib::network::receiver {

inline constexpr std::size_t READER_LIMIT = 16;  // readers plus delivery tasks, and reader permits
inline constexpr std::size_t MAX_STREAM_BYTES = 1'049'088;
inline constexpr platform::Duration STREAM_READ_LIMIT = std::chrono::seconds(2);

enum class StreamReadError : std::uint8_t { Framing, TimedOut };
std::string_view to_string(StreamReadError error);  // "stream framing or size limit failed", "stream read timed out"

// One accepted stream on its way to its reader.
struct AcceptedStream {
  veltra::RecvStream receive;
  std::optional<veltra::SendStream> response;  // bidirectional streams only
  PermitHolder permit;
  std::optional<relay_lib::metrics::receive_phases::ReceivePhaseGuard> to_frame_complete;
  std::optional<relay_lib::metrics::receive_phases::ReceivePhaseGuard> to_reader_start;
  // Only while packet-path tracing was on when the stream was accepted.
  std::optional<diagnostics::StreamDiagnostic> diagnostic;
};

// A completely read stream.
struct ReceiveFrame {
  FrameDispatch dispatch;
  platform::Bytes payload;
  std::optional<relay_lib::metrics::receive_phases::ReceivePhaseGuard> to_classified;
  // What its reader's classification left for the delivery task, in message order.
  std::vector<LegacyMessage> legacy;
};

namespace diagnostics {
// Takes one reader permit (timing the wait as FrameCapacityWait when it has to wait), then
// the connection's next stream of either kind. Errors: the semaphore closed, "Not
// connected", or the connection's error.
platform::runtime::Task<std::expected<AcceptedStream, std::string>> accept_stream(
    const relay_lib::transport::quic_client::QuicClient& client, const std::shared_ptr<platform::runtime::Semaphore>& permits);
}  // namespace diagnostics
platform::runtime::Task<std::expected<ReceiveFrame, StreamReadError>> read_complete_stream(AcceptedStream stream);

// What the task counts, for tests and benchmarks; read at any time.
struct ReceiveTaskStats {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> delivery_tasks{0};
  std::atomic<std::uint64_t> most_in_flight{0};  // readers plus delivery tasks
  std::atomic<bool> ended{false};
};

struct ReceiveTaskInputs {
  std::weak_ptr<ReceiveHost> engine;
  ReceiveConnection connection;
  // Called at the end while the engine still exists, with whether this host closed the
  // connection.
  std::function<void(ReceiveHost&, bool locally_closed)> detach;
  std::shared_ptr<ReceiveTaskStats> stats;  // optional
};

// The task body, end sequence included.
platform::runtime::Task<void> run_receive_task(ReceiveTaskInputs inputs);

}  // namespace korvane_client_lib::network::receiver
