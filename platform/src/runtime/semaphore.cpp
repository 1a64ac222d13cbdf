#include "platform/runtime/semaphore.hpp"

#include <algorithm>
#include <mutex>

#include "platform/runtime/detail/budget.hpp"

namespace platform::runtime {
namespace detail {

class SemaphoreState {
 public:
  explicit SemaphoreState(std::size_t permits) noexcept : permits(std::min(permits, Semaphore::MAX_PERMITS)) {}

  std::mutex mutex;
  std::size_t permits;
  bool closed = false;
  IntrusiveList waiters;  // Acquire::AcquireWaiter, first come first served

  // Adds permits and hands them to the waits at the head that they now satisfy.
  void release_locked(std::size_t count) noexcept {
    permits = count > Semaphore::MAX_PERMITS - permits ? Semaphore::MAX_PERMITS : permits + count;
    while (ListNode* node = waiters.front()) {
      auto& waiter = static_cast<Acquire::AcquireWaiter&>(*node);
      if (waiter.wanted > permits) break;
      permits -= waiter.wanted;
      IntrusiveList::unlink(waiter);
      waiter.outcome = Acquire::Outcome::Granted;
      waiter.notify();
    }
  }
};

}  // namespace detail

std::string_view to_string(AcquireError) { return "semaphore closed"; }

std::string_view to_string(TryAcquireError error) {
  return error == TryAcquireError::Closed ? "semaphore closed" : "no permits available";
}

// --- SemaphorePermit ---

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (!state_) return;
  if (count_ > 0) {
    std::lock_guard lock(state_->mutex);
    state_->release_locked(count_);
  }
  state_.reset();
  count_ = 0;
}

// --- Semaphore ---

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Acquire Semaphore::acquire(std::size_t count) const noexcept { return Acquire(state_, count); }

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t count) const noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(TryAcquireError::Closed);
  if (!state_->waiters.empty() || state_->permits < count) return std::unexpected(TryAcquireError::NoPermits);
  state_->permits -= count;
  return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::size_t count) const noexcept {
  std::lock_guard lock(state_->mutex);
  state_->release_locked(count);
}

void Semaphore::close() const noexcept {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  while (detail::ListNode* node = state_->waiters.pop_front()) {
    auto& waiter = static_cast<Acquire::AcquireWaiter&>(*node);
    waiter.outcome = Acquire::Outcome::Closed;
    waiter.notify();
  }
}

bool Semaphore::is_closed() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

// --- Acquire ---

bool Acquire::try_now_locked() noexcept {
  if (state_->closed) {
    outcome_ = Outcome::Closed;
  } else if (state_->waiters.empty() && state_->permits >= count_) {
    state_->permits -= count_;
    outcome_ = Outcome::Granted;
  }
  return outcome_ != Outcome::Pending;
}

bool Acquire::await_suspend(std::coroutine_handle<> handle) noexcept {
  std::lock_guard lock(state_->mutex);
  if (!try_now_locked()) {
    waiter_.wanted = count_;
    waiter_.enqueue(state_->waiters, handle);
    return true;
  }
  if (outcome_ == Outcome::Closed || detail::take_budget()) return false;
  // The permits are ours now; the task resumes after the others, or gives them back.
  waiter_.outcome = std::exchange(outcome_, Outcome::Pending);
  waiter_.serve_after_others(handle);
  return true;
}

std::expected<SemaphorePermit, AcquireError> Acquire::await_resume() noexcept {
  if (waiter_.registered()) {
    waiter_.mark_consumed();
    outcome_ = waiter_.outcome;  // written before the wake-up that resumed us
  }
  if (outcome_ == Outcome::Closed) return std::unexpected(AcquireError::Closed);
  outcome_ = Outcome::Pending;
  return SemaphorePermit(state_, count_);
}

Acquire::~Acquire() {
  if (!waiter_.registered()) return;
  std::lock_guard lock(state_->mutex);
  const auto was = waiter_.withdraw();
  if (was == detail::Waiter::State::Notified && waiter_.outcome == Outcome::Granted) {
    state_->release_locked(count_);  // granted but never taken: give the permits back
  } else if (was == detail::Waiter::State::Waiting) {
    state_->release_locked(0);  // a wait behind this one may fit now
  }
}

}  // namespace platform::runtime
