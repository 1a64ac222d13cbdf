#pragma once
// How one finished send stream's data actually left the connection: how much was unsent at
// registration, when the last of it and the FIN were first put into packets, how much was
// re-sent, and how often congestion control or pacing held the sender back meanwhile. One
// stream is registered at a time; a generation number keeps a stale caller from taking a
// newer stream's result.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "platform/clock.hpp"
#include "veltra_proto/range_set/range.hpp"
#include "veltra_proto/stream_id.hpp"

namespace veltra_proto::connection::transmission_observation {

using platform::Duration;
using platform::Instant;

struct TransmissionRefusalSnapshot {
  Instant at;
  std::uint64_t accepted_unacknowledged_stream_bytes = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t congestion_window = 0;
  std::uint64_t attempted_bytes = 0;
  std::optional<std::uint64_t> model_rate_bytes_per_second;
  std::optional<Instant> pacing_deadline;  // pacing refusals only
  friend bool operator==(const TransmissionRefusalSnapshot&, const TransmissionRefusalSnapshot&) = default;
};

struct TransmissionObservation {
  Instant registered_at;
  std::uint64_t unsent_bytes_at_registration = 0;
  std::uint64_t accepted_unacknowledged_stream_bytes_at_registration = 0;
  std::uint64_t bytes_in_flight_at_registration = 0;
  std::uint64_t congestion_window_at_registration = 0;
  Duration rtt_at_registration{};
  std::optional<Instant> initial_data_completed_at;
  std::optional<Instant> initial_fin_completed_at;
  bool data_already_transmitted = false;
  bool fin_already_transmitted = false;
  bool recovery_pending_at_registration = false;
  std::uint64_t retransmission_frames = 0;
  std::uint64_t retransmission_bytes = 0;
  std::uint64_t retransmission_fins = 0;
  std::uint64_t congestion_refusals = 0;
  std::uint64_t pacing_refusals = 0;
  std::optional<Instant> first_refusal_at;
  std::optional<Instant> last_refusal_at;
  std::optional<TransmissionRefusalSnapshot> first_congestion_refusal;
  std::optional<TransmissionRefusalSnapshot> last_congestion_refusal;
  std::optional<TransmissionRefusalSnapshot> first_pacing_refusal;
  std::optional<TransmissionRefusalSnapshot> last_pacing_refusal;
  bool overflowed = false;
  bool zero_rtt_replayed = false;
  bool zero_rtt_rejected = false;
  bool clock_reversed = false;
  friend bool operator==(const TransmissionObservation&, const TransmissionObservation&) = default;
};

enum class TransmissionObservationError : std::uint8_t {
  Busy,
  StreamUnavailable,
  GenerationExhausted,
  ZeroRttRejected
};

// "Busy", "StreamUnavailable", "GenerationExhausted", "ZeroRttRejected".
std::string_view debug_name(TransmissionObservationError error);
std::ostream& operator<<(std::ostream& out, TransmissionObservationError error);

enum class TransmissionRefusal : std::uint8_t { Congestion, Pacing };

// The state of the stream at registration.
struct ObservedStreamStart {
  StreamId id;
  std::uint64_t offset = 0;          // bytes written
  std::uint64_t first_sent_end = 0;  // every byte below was sent once
  bool fin_transmitted = false;
  bool recovery_pending = false;
};

// The path and connection at registration.
struct ObservationContext {
  Instant now;
  std::uint64_t accepted_unacknowledged_stream_bytes = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t congestion_window = 0;
  Duration rtt{};
};

// One registration.
class ObservedStream {
 public:
  ObservedStream(std::uint64_t generation, const ObservedStreamStart& stream,
                 const ObservationContext& context);

  // The start of a transmission step.
  void on_transmission_step(Instant now);
  // A STREAM frame [range) of the stream, with the stream's first-sent end before it.
  void on_stream_frame(Range range, std::uint64_t first_sent_end_before, bool fin);
  // Whether a refusal now would be recorded: data written before registration is unsent.
  bool refusal_counts() const;
  void on_refusal(TransmissionRefusal kind, const TransmissionRefusalSnapshot& snapshot);
  void on_zero_rtt_rejected() { observation_.zero_rtt_rejected = true; }
  void on_zero_rtt_replayed() {
    if (!observation_.zero_rtt_rejected) observation_.zero_rtt_replayed = true;
  }

  std::uint64_t generation() const { return generation_; }
  StreamId id() const { return id_; }
  const TransmissionObservation& observation() const { return observation_; }
  Instant clock() const { return clock_; }

 private:
  void count(std::uint64_t& counter, std::uint64_t amount);

  Instant clock_;
  TransmissionObservation observation_;
  std::uint64_t generation_;
  StreamId id_;
  std::uint64_t offset_at_registration_;
  std::uint64_t frontier_;
  bool fin_;
};

}  // namespace veltra_proto::connection::transmission_observation
