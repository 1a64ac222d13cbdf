#pragma once
// Follows, for one relay connection, what becomes of the unidirectional streams its
// senders finished: acknowledged, stopped by the relay, lost with the connection or
// rejected as 0-RTT, how long that took, and how the stream fared inside the transport
// (retransmissions, refusals by congestion control and pacing). Senders offer every
// finished stream; one at a time is observed by a task of the observer's own, which
// reports cumulative counters every 5 s or more and once more when it ends.
//
//   auto observer = std::make_shared<CompletionObserver>();
//   ... after finishing a stream:
//   observer->offer(connection, std::move(stream), bytes, finished_at, traced);
//
// Releasing the observer (the client installed a new connection) ends the task: the stream
// under observation completes as "owner_cancelled" and a final report follows.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/notify.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "veltra/connection.hpp"

namespace relay_lib::transport::completion_observer {

inline constexpr std::string_view TARGET = "relay_lib::transport::completion_observer";
inline constexpr std::string_view TRANSMISSION_TARGET = "relay_lib::transport::completion_observer::transmission";
inline constexpr platform::Duration EXPORT_INTERVAL = std::chrono::seconds(5);

using RegistrationError = veltra_proto::connection::transmission_observation::TransmissionObservationError;

enum class Outcome : std::uint8_t {
  Acknowledged = 0,
  PeerStopped = 1,
  ConnectionLost = 2,
  ZeroRttRejected = 3,
  OwnerCancelled = 4,
};

// "acknowledged", "peer_stopped", "connection_lost", "zero_rtt_rejected", "owner_cancelled".
std::string_view to_string(Outcome outcome);

// One offered stream handed to the task.
struct Sample {
  platform::Instant finished_at;
  // The transmission observation's generation, or why the transport refused to register.
  std::expected<std::uint64_t, RegistrationError> registration;
  veltra::SendStream stream;
  bool traced = false;
};

// Registration states.
inline constexpr std::uint8_t REGISTRATION_FREE = 0;
inline constexpr std::uint8_t REGISTRATION_TAKEN = 1;
inline constexpr std::uint8_t REGISTRATION_CLOSED = 2;

// Shared by the observer and its task.
struct ObserverState {
  explicit ObserverState(metrics::RelayMetrics& relay_metrics) : metrics(&relay_metrics) {}

  // Adds one (or `amount`) to a counter; a counter that wraps marks the state overflowed.
  void count(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1);

  metrics::RelayMetrics* metrics;
  platform::runtime::Notify sample_ready;
  platform::runtime::Notify shutdown;
  std::mutex sample_mutex;
  std::optional<Sample> sample;  // under sample_mutex
  std::atomic<std::uint64_t> eligible_finished_streams{0};
  std::atomic<std::uint64_t> sampled{0};
  std::atomic<std::uint64_t> skipped_busy{0};
  std::atomic<std::uint64_t> skipped_handoff{0};
  std::atomic<std::uint64_t> skipped_closed{0};
  std::atomic<std::uint64_t> sampled_encoded_bytes{0};
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<std::uint64_t> peer_stopped{0};
  std::atomic<std::uint64_t> connection_lost{0};
  std::atomic<std::uint64_t> zero_rtt_rejected{0};
  std::atomic<std::uint64_t> owner_cancelled_censored{0};
  metrics::send_phases::PhaseMetrics finish_to_first_poll;
  metrics::send_phases::PhaseMetrics finish_to_ack_observed;
  std::atomic<std::uint8_t> registration{REGISTRATION_FREE};
  std::atomic<bool> overflowed{false};
};

// The offer counters and outcome counts, read one by one.
struct ObserverCounters {
  std::uint64_t eligible_finished_streams = 0;
  std::uint64_t sampled = 0;
  std::uint64_t skipped_busy = 0;
  std::uint64_t skipped_handoff = 0;
  std::uint64_t skipped_closed = 0;
  std::uint64_t sampled_encoded_bytes = 0;
  std::uint64_t acknowledged = 0;
  std::uint64_t peer_stopped = 0;
  std::uint64_t connection_lost = 0;
  std::uint64_t zero_rtt_rejected = 0;
  std::uint64_t owner_cancelled_censored = 0;

  std::uint64_t completed() const {
    return acknowledged + peer_stopped + connection_lost + zero_rtt_rejected + owner_cancelled_censored;
  }
};

class CompletionObserver {
 public:
  // Records into `metrics`' switch: nothing is observed while it is disabled.
  explicit CompletionObserver(metrics::RelayMetrics& metrics = *metrics::METRICS);
  CompletionObserver(const CompletionObserver&) = delete;
  CompletionObserver& operator=(const CompletionObserver&) = delete;
  ~CompletionObserver();

  // Takes a finished stream and decides whether to observe it; never waits. The first
  // offer starts the observation task on the calling task's runtime.
  void offer(const veltra::Connection& connection, veltra::SendStream stream, std::uint64_t encoded_bytes,
             platform::Instant finished_at, bool traced);

  metrics::RelayMetrics& metrics() const { return *metrics_; }
  ObserverCounters counters() const;

 private:
  struct Handle {
    std::shared_ptr<ObserverState> state;
    platform::runtime::JoinHandle<void> task;
  };

  metrics::RelayMetrics* metrics_;
  std::once_flag handle_once_;
  std::optional<Handle> handle_;  // set once, under handle_once_
  std::atomic<ObserverState*> state_{nullptr};  // handle_'s state, for readers on other threads
};

}  // namespace relay_lib::transport::completion_observer
