#pragma once
// The cumulative summary of the observed streams' transmission inside the transport:
// registration failures, censored samples, retransmissions and refusals since
// registration, distributions of the path's state at registration and of the intervals to
// the first complete transmission and to the refusals, and the acknowledged sample that
// took longest. Owned and written by the observation task only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "veltra/connection.hpp"
#include "veltra_proto/connection/transmission_observation/transmission_observation.hpp"

namespace relay_lib::transport::completion_observer {
enum class Outcome : std::uint8_t;
}

namespace relay_lib::transport::completion_observer::transmission {

using veltra_proto::connection::transmission_observation::TransmissionObservation;
using RegistrationError = veltra_proto::connection::transmission_observation::TransmissionObservationError;

struct Distribution {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t max = 0;

  // Count and total saturate and then report the overflow.
  void add(std::uint64_t value, bool& overflowed);
  friend bool operator==(const Distribution&, const Distribution&) = default;
};

struct WorstAcknowledged {
  platform::Duration finish_to_ack{};
  platform::Duration finish_to_registration{};
  std::optional<platform::Duration> registration_to_initial_data;
  std::optional<platform::Duration> registration_to_initial_fin;
  TransmissionObservation transmission;
};

// The sample under observation, as the task keeps it.
struct PendingSample {
  platform::Instant finished_at;
  std::expected<std::uint64_t, RegistrationError> registration;  // the observation's generation
  std::uint64_t stream_id = 0;
  bool traced = false;
};

struct Summary {
  std::uint64_t registered = 0;
  std::uint64_t unavailable_at_registration = 0;
  std::uint64_t busy = 0;
  std::uint64_t generation_exhausted = 0;
  std::uint64_t zero_rtt_rejected_at_registration = 0;
  std::uint64_t missing_snapshot = 0;
  std::uint64_t censored = 0;
  std::uint64_t data_already_transmitted = 0;
  std::uint64_t fin_already_transmitted = 0;
  std::uint64_t data_completion_unobserved = 0;
  std::uint64_t fin_completion_unobserved = 0;
  std::uint64_t recovery_pending_at_registration = 0;
  std::uint64_t zero_rtt_replayed = 0;
  std::uint64_t zero_rtt_rejected_censored = 0;
  std::uint64_t invalid_clock = 0;
  std::uint64_t retransmission_frames_since_registration = 0;
  std::uint64_t retransmission_bytes_since_registration = 0;
  std::uint64_t retransmission_fins_since_registration = 0;
  std::uint64_t congestion_refusals_with_unsent_data = 0;
  std::uint64_t pacing_refusals_with_unsent_data = 0;
  Distribution unsent_bytes_at_registration;
  Distribution in_flight_bytes_at_registration;
  Distribution congestion_window_bytes_at_registration;
  Distribution rtt_micros_at_registration;
  Distribution registration_to_initial_data_micros;
  Distribution registration_to_initial_fin_micros;
  Distribution registration_to_first_refusal_micros;
  Distribution registration_to_last_refusal_micros;
  std::optional<WorstAcknowledged> worst_acknowledged_sample;
  bool overflowed = false;

  // Takes the stream's transmission observation from the connection and records it.
  void record(const veltra::Connection& connection, const PendingSample& sample, Outcome outcome,
              platform::Instant now);
  // The same with the observation already taken (none: it was missing).
  void record_observation(std::uint64_t stable_connection_id, const PendingSample& sample,
                          const std::optional<TransmissionObservation>& observation, Outcome outcome,
                          platform::Instant now);
  // The INFO summary event.
  void export_event(std::uint64_t stable_connection_id) const;
};

// Whole microseconds, saturating at 2^64 - 1 (which reports the overflow).
std::uint64_t saturating_micros(platform::Duration duration, bool& overflowed);
// Debug forms for events.
std::string debug_string(platform::Instant instant);
std::string debug_string(const Distribution& distribution);
std::string debug_string(const TransmissionObservation& observation);
std::string debug_string(const std::optional<WorstAcknowledged>& worst);

}  // namespace relay_lib::transport::completion_observer::transmission
