#pragma once
// Asynchronous read-write locks: any number of shared holds, or one exclusive hold.
//
// RwLockCore is the lock itself. A reader gets in with one atomic step while no writer holds
// the lock or waits for it, so a hot path asks without waiting and without allocating
// (try_lock_shared). A writer first queues behind earlier writers, then bars new readers and
// waits until the current ones have left, so a waiting writer keeps later readers back and is
// never starved; a writer dropped while it waits lifts its bar again. Waits are cancel-safe.
//
// RwLock is a shared handle of one core whose holds are RAII guards: copies of an RwLock are
// the same lock, a hold is released when destroyed (also when the task holding it is
// cancelled), and a dropped wait takes nothing.
//
//   RwLock lock;
//   RwLock::Hold reading = co_await lock.read();
//   RwLock::Hold writing = co_await lock.write();    // waits until every shared hold is gone
//
// RwLocked<T> keeps a value behind a core of its own:
//
//   RwLocked<Table> table(Table{});
//   if (auto shared = table.try_read()) use(**shared);     // nothing written right now
//   auto shared = co_await table.read();
//   auto exclusive = co_await table.write();
//   exclusive->insert(...);

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

class RwLockCore {
 public:
  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;
  Task<void> lock_shared();
  // The permit keeps later writers queued until unlock_exclusive.
  Task<SemaphorePermit> lock_exclusive();
  // Exclusive now, or nothing while anyone holds the lock or a writer waits for it.
  std::optional<SemaphorePermit> try_lock_exclusive() noexcept;
  void unlock_exclusive(SemaphorePermit permit) noexcept;

 private:
  static constexpr std::uint64_t WRITER = 1;  // a writer holds the lock
  static constexpr std::uint64_t BARRED = 2;  // a writer waits: no new reader gets in
  static constexpr std::uint64_t READER = 4;  // one reader; the count sits above the two flags

  void lift_bar() noexcept;

  std::atomic<std::uint64_t> state_{0};
  Semaphore writers_{1};
  Notify changed_;
};

class RwLock {
 public:
  // A shared or exclusive hold; the default one holds nothing.
  class Hold {
   public:
    Hold() noexcept = default;
    Hold(Hold&& other) noexcept
        : core_(std::move(other.core_)), permit_(std::move(other.permit_)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
        permit_ = std::move(other.permit_);
      }
      return *this;
    }
    ~Hold() { release(); }

    bool held() const noexcept { return core_ != nullptr; }
    void release() noexcept;

   private:
    friend class RwLock;
    // An exclusive hold carries the writers' permit; a shared one carries none.
    Hold(std::shared_ptr<RwLockCore> core, std::optional<SemaphorePermit> permit) noexcept
        : core_(std::move(core)), permit_(std::move(permit)) {}

    std::shared_ptr<RwLockCore> core_;
    std::optional<SemaphorePermit> permit_;
  };

  RwLock() : core_(std::make_shared<RwLockCore>()) {}

  // The lock is never closed, so a wait always ends with a hold.
  Task<Hold> read() const;
  Task<Hold> write() const;
  std::optional<Hold> try_read() const noexcept {
    if (!core_->try_lock_shared()) return std::nullopt;
    return Hold(core_, std::nullopt);
  }
  std::optional<Hold> try_write() const noexcept {
    auto permit = core_->try_lock_exclusive();
    if (!permit) return std::nullopt;
    return Hold(core_, std::move(permit));
  }

 private:
  std::shared_ptr<RwLockCore> core_;
};

template <class T>
class RwLocked {
 public:
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_ != nullptr) lock_->core_.unlock_shared();
    }
    const T& operator*() const noexcept { return lock_->value_; }
    const T* operator->() const noexcept { return &lock_->value_; }

   private:
    friend class RwLocked;
    explicit ReadGuard(const RwLocked* lock) noexcept : lock_(lock) {}
    const RwLocked* lock_;
  };

  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), permit_(std::move(other.permit_)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_ != nullptr) lock_->core_.unlock_exclusive(std::move(permit_));
    }
    T& operator*() const noexcept { return lock_->value_; }
    T* operator->() const noexcept { return &lock_->value_; }

   private:
    friend class RwLocked;
    WriteGuard(RwLocked* lock, SemaphorePermit permit) noexcept : lock_(lock), permit_(std::move(permit)) {}
    RwLocked* lock_;
    SemaphorePermit permit_;
  };

  explicit RwLocked(T value = T()) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // A shared hold now, or nothing while a writer holds the lock or waits for it.
  std::optional<ReadGuard> try_read() const noexcept {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  Task<ReadGuard> read() const {
    if (!core_.try_lock_shared()) co_await core_.lock_shared();
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    SemaphorePermit permit = co_await core_.lock_exclusive();
    co_return WriteGuard(this, std::move(permit));
  }

 private:
  mutable RwLockCore core_;
  T value_;
};

}  // namespace platform::runtime
