#pragma once
// The download pacing budget of one local identity: every relay connection reports its
// relay's download policy, and everything received for the identity is held to the
// smallest of those rates by a token bucket counted in byte-nanoseconds (1 byte is 10^9
// units), so that rates of any size accrue without rounding. Arithmetic on the credit is
// 128-bit and saturates.
//
//   budget.update_relay(connection_key, ManagedDownloadRate{1'000'000, 4'096});
//   auto admitted = co_await budget.admit_received(packet.size());   // under the caller's deadline
//
// The waits of admit_received share one PacingDeadlineScheduler; every policy change wakes
// them all. The budget keeps the sending side of its policy channel: dropping the budget
// closes it, which fails an admission that waits for a policy.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "korvane_client_lib/pacing_deadline/scheduler.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"

namespace korvane_client_lib::download_pacing {

using pacing_deadline::PacingDeadlineError;
using pacing_deadline::PacingDeadlineScheduler;

// The largest packet admission accepts, and the largest burst: one maximal wire payload.
inline constexpr std::uint64_t MAX_ADMISSION_BYTES = 1'049'088;

struct ManagedDownloadRate {
  std::uint64_t bytes_per_second = 0;
  std::uint32_t work_quantum_bytes = 0;
  friend bool operator==(const ManagedDownloadRate&, const ManagedDownloadRate&) = default;
};

// The budget's decision for one packet.
struct ReceiveAdmission {
  enum class Kind : std::uint8_t {
    Granted,      // credit was taken: deliver
    Unpaced,      // no policy in force: deliver, nothing taken
    WaitUntil,    // the credit will suffice at `until`
    AwaitPolicy,  // the effective rate is 0: only a policy change helps
  };
  Kind kind = Kind::Granted;
  platform::Instant until{};
  friend bool operator==(const ReceiveAdmission&, const ReceiveAdmission&) = default;
};

struct DownloadPacingError {
  enum class Kind : std::uint8_t { Scheduler, PacketTooLarge, PolicyChanged };
  Kind kind = Kind::PacketTooLarge;
  PacingDeadlineError scheduler = PacingDeadlineError::Unavailable;  // for Scheduler
  friend bool operator==(const DownloadPacingError&, const DownloadPacingError&) = default;
};
// The scheduler's own text, "received packet exceeds its admission limit" or "recipient
// bandwidth policy changed during admission".
std::string_view to_string(const DownloadPacingError& error);
// "Scheduler", "PacketTooLarge", "PolicyChanged".
std::string_view debug_name(const DownloadPacingError& error);

class DownloadPacingBudget {
 public:
  // The stable connection identity of the relay's QUIC connection.
  using RelayKey = std::uintptr_t;
  using Policy = std::optional<ManagedDownloadRate>;

  // `clock` must be the runtime's clock (virtual in tests): WaitUntil instants are timer
  // deadlines. Both must outlive the budget and every admission on it.
  explicit DownloadPacingBudget(const platform::Clock& clock,
                                relay_lib::metrics::RelayMetrics& metrics = *relay_lib::metrics::METRICS);
  DownloadPacingBudget(const DownloadPacingBudget&) = delete;
  DownloadPacingBudget& operator=(const DownloadPacingBudget&) = delete;

  // Sets (a policy) or clears (nothing) one relay's policy. A change of the effective
  // policy settles the credit at the old rate, carries it over without ever creating
  // credit (a first policy starts with a full bucket), bumps the revision, wakes every
  // waiter and is logged.
  void update_relay(RelayKey relay, Policy policy);

  // One attempt that never waits.
  std::expected<ReceiveAdmission, DownloadPacingError> try_admit_received(std::uint64_t bytes);

  // Completes once the packet is admitted. Sets no deadline of its own: the caller bounds
  // it, and dropping it abandons the wait.
  platform::runtime::Task<std::expected<void, DownloadPacingError>> admit_received(std::uint64_t bytes) const;

  Policy effective_policy() const;
  std::uint64_t policy_revision() const;
  const platform::uuid::Uuid& budget_id() const { return budget_id_; }
  // Waiters registered on the scheduler right now.
  std::size_t waiting() const;

 private:
  struct State;
  static platform::runtime::Task<std::expected<void, DownloadPacingError>> admit_loop(
      std::shared_ptr<State> state, platform::runtime::watch::Receiver<Policy> policy, std::uint64_t bytes);

  platform::uuid::Uuid budget_id_;
  std::shared_ptr<State> state_;  // shared with admissions in progress
  platform::runtime::watch::Sender<Policy> policy_;
};

}  // namespace korvane_client_lib::download_pacing
