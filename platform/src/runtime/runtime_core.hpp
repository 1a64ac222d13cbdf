#pragma once
// The inside of a runtime: a run queue, worker threads, an Asio io_context as the
// reactor, the timer heap and the registry of live tasks. Only the runtime's own sources
// (and later its socket types) include this header, so Asio stays out of public headers.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // What other threads may touch of a worker. Owned by the runtime, so a waker may signal
  // it after letting go of the lock.
  struct Worker {
    std::condition_variable wake;
    bool woken = false;  // under run_mutex_
    // The follow-on run (holds a reference): set by the worker, taken by it or, when the
    // worker is stuck in one run, by the watch.
    std::atomic<TaskBase*> next{nullptr};
    std::atomic<std::uint64_t> runs{0};  // runs made, for the watch to see progress
  };

  explicit RuntimeCore(RuntimeConfig config);
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
  ~RuntimeCore();

  void start_workers();

  // --- tasks ---
  bool register_task(TaskBase& task) noexcept;  // false once shut down
  void deregister_task(TaskBase& task) noexcept;
  void post_run(TaskBase& task) noexcept;  // adopts one reference to the task

  // --- timers ---
  // Registers the wait; false when the deadline has already passed.
  bool add_timer(TimerEntry& entry, std::coroutine_handle<> handle) noexcept;
  void remove_timer(TimerEntry& entry) noexcept;

  // --- blocking jobs submitted by this runtime's tasks ---
  void blocking_started() noexcept;
  void blocking_finished() noexcept;

  const Clock& clock() const noexcept {
    return virtual_clock_ ? static_cast<const Clock&>(*virtual_clock_) : system_clock();
  }
  ManualClock* virtual_clock() noexcept { return virtual_clock_.get(); }
  BlockingPool& blocking_pool() noexcept { return *blocking_pool_; }
  boost::asio::io_context& io_context() noexcept { return io_context_; }

  void block_until(JoinStateBase& until) noexcept;
  void shutdown() noexcept;

 private:
  // Runs a thread makes between two looks at the reactor (I/O, timers, wake-ups from other
  // threads) while tasks keep it busy.
  static constexpr unsigned EVENT_INTERVAL = 61;
  // A multi-thread worker runs the first task woken by its current run next, without
  // queueing it (a follow-on run): hand-offs between tasks (a socket's reader, the
  // connection it feeds, the application) stay on one thread, cheaply, and wake no other
  // worker. FOLLOW_ON_BUDGET bounds such a chain; what is left joins the run queue.
  static constexpr std::size_t FOLLOW_ON_BUDGET = 32;
  // How long a queued run may wait for busy workers before another worker is woken for it.
  static constexpr auto QUEUE_DELAY = std::chrono::microseconds(100);
  // How long the runtime must have been busy without a break (since a worker last found
  // nothing to do and waited in the reactor) before a late run wakes another worker: the
  // handful of runs one packet or one timer leads to stays on the worker that took it,
  // however long they queue behind each other, while lasting load still spreads.
  static constexpr auto SPREAD_AFTER = std::chrono::microseconds(1000);
  // How long the reactor and the queue may go unattended while tasks keep the workers busy.
  static constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(10);
  static constexpr auto WATCH_IDLE_INTERVAL = std::chrono::milliseconds(320);

  void worker_main(Worker& worker);
  // Multi-thread: queues a run and wakes a worker if the awake ones cannot take it.
  void schedule(TaskBase& task) noexcept;
  void enqueue(TaskBase& task, bool gave_way) noexcept;
  bool park_locked(std::unique_lock<std::mutex>& lock, Worker& worker) noexcept;
  void note_progress(std::vector<std::uint64_t>& runs_seen) const noexcept;
  TaskBase* take_stuck_follow_on(const Worker& watch, std::vector<std::uint64_t>& runs_seen) noexcept;
  TaskBase* pop_run_locked() noexcept;
  Worker* unpark_locked() noexcept;
  Worker* wake_if_late_locked() noexcept;
  bool late_locked(std::chrono::steady_clock::time_point now) const noexcept;
  void run_chain(TaskBase* task) noexcept;
  void post_wakeup() noexcept;  // ends a wait in the io_context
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
  void aim_reactor_timer() noexcept;
  void on_reactor_timer() noexcept;

  const RuntimeConfig config_;
  std::unique_ptr<ManualClock> virtual_clock_;
  boost::asio::io_context io_context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Worker>> worker_states_;

  // Task runs wait here rather than in the io_context, whose scheduler would poll the
  // reactor (a system call) between every two handlers and, with several threads, wake
  // another thread whenever it takes a handler while others are queued.
  std::mutex run_mutex_;
  std::deque<TaskBase*> local_runs_;  // current-thread; each holds a reference
  bool parked_ = false;               // current-thread: the driver sleeps in the io_context
  // Current-thread, on the driver's thread: the task just run gave way (yielded, or used up
  // a budget), so the reactor is polled before the next run, as a multi-thread worker does.
  bool gave_way_ = false;

  struct QueuedRun {
    TaskBase* task;  // holds a reference
    std::chrono::steady_clock::time_point queued_at;
  };

  // Multi-thread scheduling, under run_mutex_. A worker is searching while it is awake
  // and not inside a run: it looks at the queue before it sleeps again.
  std::deque<QueuedRun> runs_;
  std::size_t searching_ = 0;
  std::size_t busy_ = 0;                 // workers inside a run
  std::vector<Worker*> parked_workers_;  // the most recent sleeper is woken first
  Worker* watch_ = nullptr;              // the sleeper that keeps watch (park_locked)
  std::uint64_t reactor_visits_ = 0;
  std::uint64_t pops_ = 0;
  bool reactor_held_ = false;    // a worker polls or waits in the io_context
  bool reactor_asleep_ = false;  // ... waits, and nobody has woken it yet
  bool reactor_due_ = false;     // a task gave way: poll I/O before the next run
  // When a worker last came out of the reactor having gone in with the runtime idle: the
  // start of the current busy spell.
  std::chrono::steady_clock::time_point busy_since_{};
  bool stopping_ = false;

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
