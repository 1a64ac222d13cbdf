#pragma once
// An asynchronous read-write lock that guards no data of its own: any number of shared
// holds, or one exclusive hold. Copies of an RwLock are the same lock. Holds are granted
// first come, first served, so a waiting exclusive hold keeps later shared ones back and is
// never starved. Holds are RAII guards: they are released when destroyed, also when the task
// holding one is cancelled, and a dropped wait takes nothing.
//
//   RwLock lock;
//   RwLock::Hold reading = co_await lock.read();
//   RwLock::Hold writing = co_await lock.write();    // waits until every shared hold is gone

#include <cstddef>
#include <optional>

#include "platform/runtime/semaphore.hpp"

namespace platform::runtime {

class RwLock {
 public:
  // A shared or exclusive hold; the default one holds nothing.
  class Hold {
   public:
    Hold() noexcept = default;
    explicit Hold(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
    bool held() const noexcept { return permit_.count() != 0; }
    void release() noexcept { permit_.release(); }

   private:
    SemaphorePermit permit_;
  };

  class [[nodiscard]] Wait {
   public:
    explicit Wait(Acquire acquire) noexcept : acquire_(std::move(acquire)) {}
    bool await_ready() noexcept { return acquire_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> handle) noexcept { return acquire_.await_suspend(handle); }
    // The lock is never closed, so the wait always ends with a hold.
    Hold await_resume() noexcept { return Hold(std::move(*acquire_.await_resume())); }

   private:
    Acquire acquire_;
  };

  RwLock() : permits_(MAX_SHARED) {}

  Wait read() const noexcept { return Wait(permits_.acquire(1)); }
  Wait write() const noexcept { return Wait(permits_.acquire(MAX_SHARED)); }
  std::optional<Hold> try_read() const noexcept { return try_hold(1); }
  std::optional<Hold> try_write() const noexcept { return try_hold(MAX_SHARED); }

 private:
  // Shared holds are single permits and the exclusive hold takes them all.
  static constexpr std::size_t MAX_SHARED = std::size_t{1} << 32;

  std::optional<Hold> try_hold(std::size_t count) const noexcept {
    auto permit = permits_.try_acquire(count);
    if (!permit) return std::nullopt;
    return Hold(std::move(*permit));
  }

  Semaphore permits_;
};

}  // namespace platform::runtime
