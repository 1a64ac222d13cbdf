#pragma once
// A counting semaphore for capacity limits. Copies of a Semaphore are the same semaphore.
// Waits are served first come, first served: a large request at the head holds back later
// small ones. Permits are RAII: a SemaphorePermit gives its permits back when destroyed,
// also when the task holding it is cancelled.
//
//   Semaphore slots(4);
//   auto permit = co_await slots.acquire();      // std::expected<SemaphorePermit, AcquireError>
//   if (!permit) co_return;                      // closed
//   auto two = slots.try_acquire(2);             // NoPermits instead of waiting

#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"

namespace platform::runtime {

namespace detail {
class SemaphoreState;
}

enum class AcquireError : unsigned char { Closed };
enum class TryAcquireError : unsigned char { Closed, NoPermits };
std::string_view to_string(AcquireError error);     // "semaphore closed"
std::string_view to_string(TryAcquireError error);  // "semaphore closed", "no permits available"

class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
      : state_(std::move(state)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept {
    state_.reset();
    count_ = 0;
  }
  void release() noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class [[nodiscard]] Acquire;

class Semaphore {
 public:
  static constexpr std::size_t MAX_PERMITS = std::numeric_limits<std::size_t>::max() >> 3;

  explicit Semaphore(std::size_t permits);

  Acquire acquire(std::size_t count = 1) const noexcept;
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t count = 1) const noexcept;
  // Adds permits (never beyond MAX_PERMITS) and serves waits that now fit.
  void add_permits(std::size_t count) const noexcept;
  // Fails every current and future acquire; permits already out stay valid.
  void close() const noexcept;
  bool is_closed() const noexcept;
  std::size_t available_permits() const noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Acquire {
 public:
  Acquire(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
      : state_(std::move(state)), count_(count) {}
  Acquire(Acquire&&) noexcept = default;
  Acquire& operator=(Acquire&&) = delete;
  ~Acquire();

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  std::expected<SemaphorePermit, AcquireError> await_resume() noexcept;

  enum class Outcome : unsigned char { Pending, Granted, Closed };
  struct AcquireWaiter : detail::Waiter {
    std::size_t wanted = 0;
    Outcome outcome = Outcome::Pending;
  };

 private:
  bool try_now_locked() noexcept;

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_;
  AcquireWaiter waiter_;
  Outcome outcome_ = Outcome::Pending;
};

}  // namespace platform::runtime
