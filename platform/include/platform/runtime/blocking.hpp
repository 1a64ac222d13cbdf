#pragma once
// Blocking pools: threads for work that would stall a runtime thread (long computations,
// file I/O, blocking system calls). A pool runs at most max_threads jobs at once, starts
// threads as jobs arrive and keeps them until it shuts down; further jobs wait in FIFO
// order.
//
//   auto digest = co_await spawn_blocking([data] { return hash_file(data); });
//   BlockingPool mining({.max_threads = 4, .thread_name = "pow-mining"});
//   auto nonce = co_await mining.spawn([=] { return mine(block); });
//
// The job's outcome arrives through a JoinHandle: its value, Panicked if it threw, or
// Cancelled if it was aborted (or its pool shut down) before it started; a job that has
// started always runs to its end. While a job that a virtual-time runtime's task submitted
// is queued or running, that runtime's clock does not advance by itself. A job has no
// current runtime: to spawn or wake tasks it uses a Handle or a channel it captured.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/join_state.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::runtime {

namespace detail {

class BlockingPoolCore;
class BlockingJobBase;

// Queues `job` (adopting the caller's reference) or cancels it when the pool is shut down.
void submit(const std::shared_ptr<BlockingPoolCore>& pool, BlockingJobBase* job) noexcept;

class BlockingJobBase : public JoinStateBase {
 public:
  void request_abort() noexcept final;

  // On a pool thread: runs the job and publishes its outcome.
  void execute() noexcept;
  // Publishes Cancelled for a job that never ran.
  void cancel() noexcept;

  struct QueueHook : ListNode {
    BlockingJobBase* job = nullptr;
  };
  QueueHook queue_hook;  // guarded by the pool's lock

 protected:
  BlockingJobBase() noexcept;
  ~BlockingJobBase() override;

  virtual void invoke() noexcept = 0;
  virtual void publish_cancelled() noexcept = 0;

 private:
  friend void submit(const std::shared_ptr<BlockingPoolCore>& pool, BlockingJobBase* job) noexcept;
  void leave_runtime() noexcept;

  std::weak_ptr<BlockingPoolCore> pool_;
  std::weak_ptr<RuntimeCore> runtime_;  // whose virtual clock waits for this job
};

template <class F, class R>
class BlockingJob final : public BlockingJobBase {
 public:
  explicit BlockingJob(F function) : function_(std::move(function)) {}
  JoinSlot<R>& slot() noexcept { return slot_; }

 private:
  void invoke() noexcept override {
    JoinResult<R> outcome = run();
    function_.reset();  // what the job captured goes now, not when the handle does
    finish_with([&] { slot_.put(std::move(outcome)); });
  }
  JoinResult<R> run() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(*function_);
        return {};
      } else {
        return JoinResult<R>(std::invoke(*function_));
      }
    } catch (...) {
      return std::unexpected(panic_from(std::current_exception()));
    }
  }
  void publish_cancelled() noexcept override {
    function_.reset();
    finish_with([&] { slot_.put(std::unexpected(JoinError::cancelled())); });
  }

  std::optional<F> function_;
  JoinSlot<R> slot_;
};

}  // namespace detail

struct BlockingPoolOptions {
  std::size_t max_threads = 4;
  std::string thread_name = "blocking";  // at most 15 bytes are kept
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Shuts down: jobs still queued are cancelled, running ones are waited for.
  ~BlockingPool();

  template <class F>
  auto spawn(F function) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto* job = new detail::BlockingJob<F, R>(std::move(function));
    JoinHandle<R> handle(detail::JoinRef<detail::JoinStateBase>(job), &job->slot());
    job->add_ref();  // the pool's reference
    detail::submit(core_, job);
    return handle;
  }

  void shutdown() noexcept;
  std::size_t max_threads() const noexcept;

 private:
  std::shared_ptr<detail::BlockingPoolCore> core_;
};

// Runs `function` on the current runtime's blocking pool.
template <class F>
auto spawn_blocking(F function) -> JoinHandle<std::invoke_result_t<F&>> {
  return current().blocking_pool().spawn(std::move(function));
}

}  // namespace platform::runtime
