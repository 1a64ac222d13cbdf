#pragma once
// One timer for every admission that waits on a download pacing budget. Waiters register
// the instant at which their credit will suffice; the first to register without a leader
// leads: it sleeps until the earliest registered instant and then wakes everybody, who ask
// the budget again. The others follow: they wait for that wake-up or for a change of the
// budget's policy. At most 64 waiters are registered at once.
//
//   auto waiter = scheduler->register_waiter(deadline);   // or a PacingDeadlineError
//   co_await scheduler->wait(*waiter, policy_changed);    // then ask the budget again
//
// Dropping a Waiter unregisters it; a leader that goes wakes the others, and the first of
// them to register again leads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::pacing_deadline {

inline constexpr std::size_t MAX_WAITERS = 64;

enum class PacingDeadlineError : std::uint8_t { Unavailable, Capacity, CounterExhausted };
// "pacing deadline state is unavailable", "pacing deadline capacity is exhausted",
// "pacing deadline counter is exhausted".
std::string_view to_string(PacingDeadlineError error);

class PacingDeadlineScheduler : public std::enable_shared_from_this<PacingDeadlineScheduler> {
 public:
  // Waiter ids start at `first_waiter_id` (a test can start near the end of the range).
  explicit PacingDeadlineScheduler(std::uint64_t first_waiter_id = 0) : next_id_(first_waiter_id) {}

  class Waiter {
   public:
    Waiter(Waiter&& other) noexcept
        : scheduler_(std::move(other.scheduler_)), deadline_(other.deadline_), id_(other.id_),
          woken_(std::move(other.woken_)) {}
    Waiter& operator=(Waiter&&) = delete;
    ~Waiter();

    platform::Instant deadline() const { return deadline_; }
    std::uint64_t id() const { return id_; }

   private:
    friend class PacingDeadlineScheduler;
    Waiter(std::shared_ptr<PacingDeadlineScheduler> scheduler, platform::Instant deadline, std::uint64_t id,
           platform::runtime::Notified woken)
        : scheduler_(std::move(scheduler)), deadline_(deadline), id_(id), woken_(std::move(woken)) {}

    std::shared_ptr<PacingDeadlineScheduler> scheduler_;
    platform::Instant deadline_;
    std::uint64_t id_;
    platform::runtime::Notified woken_;  // registered for the wake-all from the start
  };

  // The scheduler must be owned by a std::shared_ptr.
  std::expected<Waiter, PacingDeadlineError> register_waiter(platform::Instant deadline);

  // Leads or follows until the waiter should ask its budget again. `policy_changed` is
  // awaited in place and may complete in a later wait.
  platform::runtime::Task<std::expected<void, PacingDeadlineError>> wait(Waiter& waiter,
                                                                          platform::runtime::Task<void>& policy_changed);

  std::size_t waiter_count() const;
  bool leads(const Waiter& waiter) const;

 private:
  void unregister(const Waiter& waiter);

  mutable std::mutex mutex_;
  std::optional<std::uint64_t> leader_;
  std::set<std::pair<platform::Instant, std::uint64_t>> waiters_;  // earliest first, ties by id
  std::uint64_t next_id_;
  platform::runtime::Notify wake_waiters_;
  platform::runtime::Notify wake_leader_;
};

}  // namespace korvane_client_lib::pacing_deadline
