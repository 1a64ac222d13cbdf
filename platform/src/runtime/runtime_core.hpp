#pragma once
// The inside of a runtime: an Asio io_context as the run queue and reactor, worker
// threads, the timer heap and the registry of live tasks. Only the runtime's own sources
// (and later its socket types) include this header, so Asio stays out of public headers.

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/clock.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/detail/task_core.hpp"
#include "platform/runtime/time.hpp"

namespace platform::runtime::detail {

struct RuntimeConfig {
  bool multi_thread = false;
  std::size_t worker_threads = 1;
  std::string thread_name;
  bool virtual_time = false;
  std::size_t max_blocking_threads = 64;
  std::string blocking_thread_name;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(RuntimeConfig config);
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
  ~RuntimeCore();

  void start_workers();

  // --- tasks ---
  bool register_task(TaskBase& task) noexcept;  // false once shut down
  void deregister_task(TaskBase& task) noexcept;
  void post_run(TaskBase& task) noexcept;  // adopts one reference to the task
  void post_wakeup() noexcept;             // lets a waiting driver look again

  // --- timers ---
  // Registers the wait; false when the deadline has already passed.
  bool add_timer(TimerEntry& entry, std::coroutine_handle<> handle) noexcept;
  void remove_timer(TimerEntry& entry) noexcept;

  // --- blocking jobs submitted by this runtime's tasks ---
  void blocking_started() noexcept;
  void blocking_finished() noexcept;

  const Clock& clock() const noexcept { return virtual_clock_ ? static_cast<const Clock&>(*virtual_clock_) : system_clock(); }
  ManualClock* virtual_clock() noexcept { return virtual_clock_.get(); }
  BlockingPool& blocking_pool() noexcept { return *blocking_pool_; }
  boost::asio::io_context& io_context() noexcept { return io_context_; }

  void block_until(JoinStateBase& until) noexcept;
  void shutdown() noexcept;

 private:
  void worker_main();
  // Multi-thread, from one of this runtime's workers: queues a run on that worker's side of
  // the io_context (adopts one reference).
  void post_continuation(TaskBase& task) noexcept;
  void drive_until(JoinStateBase& until) noexcept;
  TaskBase* pop_local_run() noexcept;
  bool local_runs_pending() noexcept;
  bool park_if_idle() noexcept;
  void unpark() noexcept;
  void fire_due_timers() noexcept;
  std::optional<Instant> next_deadline() noexcept;
  void heap_push(TimerEntry& entry) noexcept;
  void heap_erase(TimerEntry& entry) noexcept;
  void sift_up(std::size_t index) noexcept;
  void sift_down(std::size_t index) noexcept;
  void arm_reactor_timer_locked() noexcept;
  void on_reactor_timer() noexcept;

  const RuntimeConfig config_;
  std::unique_ptr<ManualClock> virtual_clock_;
  boost::asio::io_context io_context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;

  // Current-thread runtimes queue task runs here rather than in the io_context, whose
  // scheduler would poll the reactor (a system call) between every two handlers.
  std::mutex local_mutex_;
  std::deque<TaskBase*> local_runs_;  // each holds a reference
  bool parked_ = false;               // the driver sleeps in the io_context

  std::mutex tasks_mutex_;
  IntrusiveList tasks_;
  bool shut_down_ = false;

  std::mutex timer_mutex_;
  std::vector<TimerEntry*> heap_;
  std::uint64_t timer_sequence_ = 0;
  std::optional<Instant> reactor_timer_deadline_;  // multi-thread: what the Asio timer waits for
  boost::asio::steady_timer reactor_timer_;

  std::atomic<std::size_t> blocking_in_flight_{0};
  std::atomic<bool> driving_{false};
  std::unique_ptr<BlockingPool> blocking_pool_;
};

// Names the calling thread (the kernel keeps 15 bytes).
void set_thread_name(const std::string& name) noexcept;

// The runtime this thread belongs to right now: a worker thread, or a thread in block_on.
RuntimeCore* this_thread_runtime() noexcept;

// The task whose run this thread is in, if any.
TaskBase* running_task() noexcept;

}  // namespace platform::runtime::detail
