#pragma once
// Pacing-based admission of stream writes: with it on, a connection accepts stream data
// only while the bytes accepted but never yet put into a packet (the "never first
// packetized" balance) stay below one pacing quantum, so data waits in the application
// rather than in send buffers. Counters describe how writes fared; an inconsistent
// balance is a fault that ends the connection.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "veltra_proto/congestion/controller.hpp"
#include "veltra_proto/connection/pacing.hpp"
#include "veltra_proto/transport_error.hpp"

namespace veltra_proto::connection::unsent_admission {

enum class UnsentAdmissionAccountingFault : std::uint8_t {
  Overflow,   // the balance would pass 2^64 − 1
  Underflow,  // more bytes left the balance than it held
};

enum class PacingStreamAdmissionError : std::uint8_t { ConnectionClosed, StreamDataAlreadyAccepted };

// "connection is closed", "stream data was accepted before pacing admission activation".
std::string_view to_string(PacingStreamAdmissionError error);
std::ostream& operator<<(std::ostream& out, PacingStreamAdmissionError error);

inline constexpr std::string_view REASON_ADMISSION_OVERFLOW =
    "never-first-packetized stream accounting overflow";
inline constexpr std::string_view REASON_ADMISSION_UNDERFLOW =
    "never-first-packetized stream accounting underflow";

struct UnsentAdmissionStats {
  std::optional<std::uint64_t> never_first_packetized_stream_bytes;
  std::uint64_t peak_never_first_packetized_stream_bytes = 0;
  std::uint64_t pacing_quantum_bytes = 0;
  std::uint64_t pacing_budget_limited_writes = 0;
  std::uint64_t pacing_budget_blocked_writes = 0;
  std::uint64_t peer_connection_credit_blocked_writes = 0;
  std::uint64_t local_send_window_blocked_writes = 0;
  std::uint64_t first_packetized_stream_bytes = 0;
  std::uint64_t discarded_never_packetized_stream_bytes = 0;
  std::uint64_t blocked_writer_index_pops = 0;
  std::uint64_t indexed_writable_events = 0;
  bool counter_overflowed = false;
  std::optional<UnsentAdmissionAccountingFault> accounting_fault;
  friend bool operator==(const UnsentAdmissionStats&, const UnsentAdmissionStats&) = default;
};

// The pacing quantum: the pacer's burst capacity for the controller's current decision
// (raised to the tokens a paced writer is holding, up to 256 datagrams).
std::uint64_t pacing_quantum(const congestion::PacingDecision& decision, std::uint64_t window, Duration rtt,
                             std::uint16_t mtu, const Pacer& pacer);

// The admission record of a connection that enabled it.
class UnsentAdmission {
 public:
  explicit UnsentAdmission(std::uint64_t quantum) {
    stats_.never_first_packetized_stream_bytes = 0;
    stats_.pacing_quantum_bytes = quantum;
  }

  // What a write may take now: quantum − balance, and 0 once the accounting failed.
  std::uint64_t allowance() const;
  bool accounting_valid() const { return stats_.never_first_packetized_stream_bytes.has_value(); }
  std::optional<UnsentAdmissionAccountingFault> fault() const { return stats_.accounting_fault; }
  // INTERNAL_ERROR with the fault's reason.
  std::optional<TransportError> fault_error() const;
  bool closed() const { return closed_; }

  void set_quantum(std::uint64_t quantum) { stats_.pacing_quantum_bytes = quantum; }

  // A write took n > 0 bytes; allowance and connection_limit are the values it was offered.
  void on_write_accepted(std::uint64_t n, std::uint64_t allowance, std::uint64_t connection_limit);
  // A write got nothing although the stream could take data.
  void on_write_refused(bool peer_credit_used_up, bool send_window_full, std::uint64_t connection_limit);
  // Bytes put into a packet for the first time.
  void on_first_packetized(std::uint64_t bytes);
  // Accepted bytes that will never be sent (reset, 0-RTT rejection).
  void on_discarded(std::uint64_t bytes);
  // The connection closed: what was never sent is discarded and the balance freezes.
  void on_close();
  void count_blocked_writer_pop() { count(stats_.blocked_writer_index_pops, 1); }
  void count_indexed_writable_event() { count(stats_.indexed_writable_events, 1); }

  // The counters, with the quantum given.
  UnsentAdmissionStats stats(std::uint64_t quantum) const {
    UnsentAdmissionStats out = stats_;
    out.pacing_quantum_bytes = quantum;
    return out;
  }
  const UnsentAdmissionStats& stats() const { return stats_; }

 private:
  void count(std::uint64_t& counter, std::uint64_t amount);
  void take_from_balance(std::uint64_t bytes);
  void record_fault(UnsentAdmissionAccountingFault fault);

  UnsentAdmissionStats stats_;
  bool closed_ = false;
};

}  // namespace veltra_proto::connection::unsent_admission
