/*
 * Lets many readers or one writer in through a single atomic word holding a reader count and two
 * flags, WRITER and BARRED. Writers first queue on a semaphore, then bar new readers and wait for
 * the count to drain; the permit stays with the writer until it unlocks. Waiters on either side
 * sleep on changed_ and retry the atomic step after each notification. Hold keeps the core alive
 * and unlocks in the mode it was taken.
 */
#include "platform/runtime/rw_lock.hpp"

namespace platform::runtime {

bool RwLockCore::try_lock_shared() noexcept {
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  while ((state & (WRITER | BARRED)) == 0) {
    if (state_.compare_exchange_weak(state, state + READER, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void RwLockCore::unlock_shared() noexcept {
  // fetch_sub returns the value before the subtraction: with one reader and a bar, before / READER
  // is 1, so the writer is woken.
  const std::uint64_t before = state_.fetch_sub(READER, std::memory_order_release);
  // The last reader out lets the waiting writer in.
  if ((before & BARRED) != 0 && before / READER == 1) changed_.notify_waiters();
}

Task<void> RwLockCore::lock_shared() {
  for (;;) {
    if (try_lock_shared()) co_return;
    Notified changed = changed_.notified();
    // Enabled before the second try, so an unlock between the two tries is not missed.
    changed.enable();
    if (try_lock_shared()) co_return;
    co_await changed;
  }
}

Task<SemaphorePermit> RwLockCore::lock_exclusive() {
  // The writers' semaphore is never closed.
  auto acquired = co_await writers_.acquire();
  // Declared before bar and so destroyed after it: the bar is lifted before another writer can get
  // the permit and set its own.
  SemaphorePermit permit = std::move(*acquired);
  state_.fetch_or(BARRED, std::memory_order_relaxed);
  // A writer dropped while it waits lifts its bar again.
  struct PendingBar {
    RwLockCore* core;
    bool armed = true;
    ~PendingBar() {
      if (armed) core->lift_bar();
    }
  } bar{this};
  for (;;) {
    Notified changed = changed_.notified();
    changed.enable();
    std::uint64_t expected = BARRED;  // no reader left, and only this writer can hold it
    // Swaps BARRED for WRITER in one step, leaving no gap for a reader.
    if (state_.compare_exchange_strong(expected, WRITER, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      break;
    co_await changed;
  }
  bar.armed = false;
  co_return std::move(permit);
}

std::optional<SemaphorePermit> RwLockCore::try_lock_exclusive() noexcept {
  auto acquired = writers_.try_acquire();
  if (!acquired) return std::nullopt;
  std::uint64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, WRITER, std::memory_order_acquire, std::memory_order_relaxed))
    return std::nullopt;  // the permit goes back as it is dropped
  return std::move(*acquired);
}

void RwLockCore::unlock_exclusive(SemaphorePermit permit) noexcept {
  // WRITER is cleared before the permit goes back, so the next writer does not find it still set.
  state_.fetch_and(~WRITER, std::memory_order_release);
  changed_.notify_waiters();
  permit.release();
}

void RwLockCore::lift_bar() noexcept {
  state_.fetch_and(~BARRED, std::memory_order_release);
  changed_.notify_waiters();
}

void RwLock::Hold::release() noexcept {
  if (!core_) return;
  if (permit_) {
    core_->unlock_exclusive(std::move(*permit_));
    permit_.reset();
  } else {
    core_->unlock_shared();
  }
  core_.reset();
}

Task<RwLock::Hold> RwLock::read() const {
  // The copy in the coroutine frame keeps the core alive across the wait, even if this RwLock is
  // destroyed.
  std::shared_ptr<RwLockCore> core = core_;
  if (!core->try_lock_shared()) co_await core->lock_shared();
  co_return Hold(std::move(core), std::nullopt);
}

Task<RwLock::Hold> RwLock::write() const {
  std::shared_ptr<RwLockCore> core = core_;
  SemaphorePermit permit = co_await core->lock_exclusive();
  co_return Hold(std::move(core), std::move(permit));
}

}  // namespace platform::runtime
