#pragma once
// An asynchronous read-write lock around a value: many readers or one writer. A reader gets
// in with one atomic step while no writer holds the lock or waits for it, so the packet path
// asks without waiting and without allocating (try_read). A writer first queues behind
// earlier writers, then bars new readers and waits until the current ones have left; a
// writer that is dropped while it waits lifts its bar again. Waits are cancel-safe.
//
//   AsyncRwLock<Table> table(Table{});
//   if (auto shared = table.try_read()) use(**shared);     // nothing written right now
//   auto shared = co_await table.read();                    // waits for a writer to finish
//   auto exclusive = co_await table.write();
//   exclusive->insert(...);

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::admission {

// The lock without its value.
class RwLockCore {
 public:
  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;
  platform::runtime::Task<void> lock_shared();
  // The permit keeps later writers queued until unlock_exclusive.
  platform::runtime::Task<platform::runtime::SemaphorePermit> lock_exclusive();
  void unlock_exclusive(platform::runtime::SemaphorePermit permit) noexcept;

 private:
  static constexpr std::uint64_t WRITER = 1;  // a writer holds the lock
  static constexpr std::uint64_t BARRED = 2;  // a writer waits: no new reader gets in
  static constexpr std::uint64_t READER = 4;  // one reader; the count sits above the two flags

  void lift_bar() noexcept;

  std::atomic<std::uint64_t> state_{0};
  platform::runtime::Semaphore writers_{1};
  platform::runtime::Notify changed_;
};

template <class T>
class AsyncRwLock {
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
    friend class AsyncRwLock;
    explicit ReadGuard(const AsyncRwLock* lock) noexcept : lock_(lock) {}
    const AsyncRwLock* lock_;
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
    friend class AsyncRwLock;
    WriteGuard(AsyncRwLock* lock, platform::runtime::SemaphorePermit permit) noexcept
        : lock_(lock), permit_(std::move(permit)) {}
    AsyncRwLock* lock_;
    platform::runtime::SemaphorePermit permit_;
  };

  explicit AsyncRwLock(T value = T()) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // A shared hold now, or nothing while a writer holds the lock or waits for it.
  std::optional<ReadGuard> try_read() const noexcept {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  platform::runtime::Task<ReadGuard> read() const {
    if (!core_.try_lock_shared()) co_await core_.lock_shared();
    co_return ReadGuard(this);
  }
  platform::runtime::Task<WriteGuard> write() {
    platform::runtime::SemaphorePermit permit = co_await core_.lock_exclusive();
    co_return WriteGuard(this, std::move(permit));
  }

 private:
  mutable RwLockCore core_;
  T value_;
};

}  // namespace mesh_vpn::admission
