#include "veltra_proto/connection/unsent_admission/unsent_admission.hpp"

#include <algorithm>

#include "congestion/arith.hpp"

namespace veltra_proto::connection::unsent_admission {

std::string_view to_string(PacingStreamAdmissionError error) {
  return error == PacingStreamAdmissionError::ConnectionClosed
             ? "connection is closed"
             : "stream data was accepted before pacing admission activation";
}

std::ostream& operator<<(std::ostream& out, PacingStreamAdmissionError error) {
  return out << to_string(error);
}

std::uint64_t pacing_quantum(const congestion::PacingDecision& decision, std::uint64_t window, Duration rtt,
                             std::uint16_t mtu, const Pacer& pacer) {
  std::uint64_t quantum = 0;
  if (const auto rate = decision.rate_bytes_per_second()) {
    quantum = rate_capacity(*rate, mtu);
  } else {
    const auto* fast = std::get_if<congestion::PacingDecision::WindowFast>(&decision.value);
    quantum = window_capacity(fast && fast->interval ? *fast->interval : rtt, window, mtu);
  }
  // Tokens held for a paced writer count as long as the hold lasts under the same window
  // and MTU.
  const auto hold = pacer.hold_deadline();
  if (hold && *hold > pacer.latest_time() && window >= pacer.last_window() && mtu == pacer.last_mtu()) {
    quantum = std::min(256 * std::uint64_t{mtu}, std::max(quantum, pacer.tokens()));
  }
  return quantum;
}

std::uint64_t UnsentAdmission::allowance() const {
  const auto& balance = stats_.never_first_packetized_stream_bytes;
  if (!balance) return 0;
  return congestion::sat_sub(stats_.pacing_quantum_bytes, *balance);
}

std::optional<TransportError> UnsentAdmission::fault_error() const {
  if (!stats_.accounting_fault) return std::nullopt;
  return TransportError::INTERNAL_ERROR(std::string(
      *stats_.accounting_fault == UnsentAdmissionAccountingFault::Overflow ? REASON_ADMISSION_OVERFLOW
                                                                           : REASON_ADMISSION_UNDERFLOW));
}

void UnsentAdmission::count(std::uint64_t& counter, std::uint64_t amount) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(counter, amount, &sum)) {
    counter = congestion::U64_MAX;
    stats_.counter_overflowed = true;
    return;
  }
  counter = sum;
}

void UnsentAdmission::record_fault(UnsentAdmissionAccountingFault fault) {
  stats_.never_first_packetized_stream_bytes.reset();
  if (!stats_.accounting_fault) stats_.accounting_fault = fault;
}

void UnsentAdmission::on_write_accepted(std::uint64_t n, std::uint64_t allowance,
                                        std::uint64_t connection_limit) {
  if (n == 0) return;
  if (auto& balance = stats_.never_first_packetized_stream_bytes) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(*balance, n, &sum)) {
      record_fault(UnsentAdmissionAccountingFault::Overflow);
    } else {
      balance = sum;
      stats_.peak_never_first_packetized_stream_bytes =
          std::max(stats_.peak_never_first_packetized_stream_bytes, sum);
    }
  }
  if (allowance < connection_limit && n == allowance) count(stats_.pacing_budget_limited_writes, 1);
}

void UnsentAdmission::on_write_refused(bool peer_credit_used_up, bool send_window_full,
                                       std::uint64_t connection_limit) {
  if (peer_credit_used_up) count(stats_.peer_connection_credit_blocked_writes, 1);
  if (send_window_full) count(stats_.local_send_window_blocked_writes, 1);
  if (connection_limit > 0) {
    count(stats_.pacing_budget_limited_writes, 1);
    count(stats_.pacing_budget_blocked_writes, 1);
  }
}

void UnsentAdmission::take_from_balance(std::uint64_t bytes) {
  auto& balance = stats_.never_first_packetized_stream_bytes;
  if (balance && *balance >= bytes) {
    *balance -= bytes;
  } else {
    record_fault(UnsentAdmissionAccountingFault::Underflow);
  }
}

void UnsentAdmission::on_first_packetized(std::uint64_t bytes) {
  if (closed_) return;
  take_from_balance(bytes);
  count(stats_.first_packetized_stream_bytes, bytes);
}

void UnsentAdmission::on_discarded(std::uint64_t bytes) {
  if (closed_) return;
  take_from_balance(bytes);
  count(stats_.discarded_never_packetized_stream_bytes, bytes);
}

void UnsentAdmission::on_close() {
  if (closed_) return;
  if (auto& balance = stats_.never_first_packetized_stream_bytes) {
    count(stats_.discarded_never_packetized_stream_bytes, *balance);
    balance = 0;
  }
  closed_ = true;
}

}  // namespace veltra_proto::connection::unsent_admission
