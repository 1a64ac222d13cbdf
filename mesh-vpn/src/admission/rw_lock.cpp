/*
 * One atomic word holds the reader count, in units of READER, together with the WRITER and BARRED
 * flags. A writer first takes the writers' semaphore, then sets BARRED to keep new readers out,
 * and waits until the readers inside have left. Whoever is kept waiting sleeps on `changed_` and
 * tries again after each wake-up.
 */
#include "mesh_vpn/admission/rw_lock.hpp"

namespace mesh_vpn::admission {

bool RwLockCore::try_lock_shared() noexcept {
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  while ((state & (WRITER | BARRED)) == 0) {
    // A failed exchange reloads `state`, so the loop tests the flags again before it retries.
    if (state_.compare_exchange_weak(state, state + READER, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void RwLockCore::unlock_shared() noexcept {
  const std::uint64_t before = state_.fetch_sub(READER, std::memory_order_release);
  // The last reader out lets the waiting writer in.
  if ((before & BARRED) != 0 && before / READER == 1) changed_.notify_waiters();
}

platform::runtime::Task<void> RwLockCore::lock_shared() {
  for (;;) {
    if (try_lock_shared()) co_return;
    platform::runtime::Notified changed = changed_.notified();
    // Registered before the second try, so a release that falls between that try and the await
    // still wakes this task.
    changed.enable();
    if (try_lock_shared()) co_return;
    co_await changed;
  }
}

platform::runtime::Task<platform::runtime::SemaphorePermit> RwLockCore::lock_exclusive() {
  // The writers' semaphore is never closed.
  auto acquired = co_await writers_.acquire();
  platform::runtime::SemaphorePermit permit = std::move(*acquired);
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
    platform::runtime::Notified changed = changed_.notified();
    changed.enable();
    std::uint64_t expected = BARRED;  // no reader left, and only this writer can hold it
    // Replaces BARRED with WRITER in one step, so no reader can slip in between; the guard is then
    // disarmed because the bar is already gone.
    if (state_.compare_exchange_strong(expected, WRITER, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      break;
    co_await changed;
  }
  bar.armed = false;
  co_return std::move(permit);
}

void RwLockCore::unlock_exclusive(platform::runtime::SemaphorePermit permit) noexcept {
  // Cleared before the permit goes back, so the next writer does not find this one's flag still
  // set.
  state_.fetch_and(~WRITER, std::memory_order_release);
  changed_.notify_waiters();
  permit.release();
}

void RwLockCore::lift_bar() noexcept {
  state_.fetch_and(~BARRED, std::memory_order_release);
  changed_.notify_waiters();
}

}  // namespace mesh_vpn::admission
