// Asio brackets each handler call with std::atomic_thread_fence (fenced_block), which
// ThreadSanitizer does not model, and g++ warns wherever a handler is instantiated. Our
// handlers reach their thread through the io_context's locked queue, which already orders
// them, so the warning tells nothing here.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "runtime_core.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace platform::runtime::detail {
namespace {

thread_local RuntimeCore* t_runtime = nullptr;

class RuntimeScope {
 public:
  explicit RuntimeScope(RuntimeCore* runtime) noexcept : previous_(std::exchange(t_runtime, runtime)) {}
  ~RuntimeScope() { t_runtime = previous_; }
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  RuntimeCore* previous_;
};

// Runs a worker makes next, without going through the io_context: the tasks woken by the
// task it is running, in the order they were woken. Each trip through the io_context's
// queue polls the reactor once more (a system call) and, with several workers, may hand
// the run to another thread (a futex wake, and the task's memory in another core's cache);
// a chain of hand-offs between tasks (a socket's reader, the connection it feeds, the
// application) would pay that at every link. FOLLOW_ON_BUDGET bounds the runs made this
// way; what is left is queued in the io_context, so the reactor and the other workers get
// their turn.
constexpr std::size_t FOLLOW_ON_BUDGET = 32;

struct FollowOns {
  RuntimeCore* runtime = nullptr;  // whose run this worker is in
  std::vector<TaskBase*> queue;    // each holds a reference
  std::size_t head = 0;
};

thread_local FollowOns t_follow_ons;

// Posted to run a task; owns one reference to it.
class RunHandler {
 public:
  RunHandler(RuntimeCore* runtime, TaskBase* task) noexcept : runtime_(runtime), task_(task) {}
  RunHandler(RunHandler&& other) noexcept : runtime_(other.runtime_), task_(std::exchange(other.task_, nullptr)) {}
  RunHandler& operator=(RunHandler&&) = delete;
  ~RunHandler() {
    if (task_) task_->release();
  }
  void operator()() noexcept {
    FollowOns& follow = t_follow_ons;
    follow.runtime = runtime_;
    task_->run();
    for (std::size_t ran = 0; follow.head < follow.queue.size() && ran < FOLLOW_ON_BUDGET; ++ran) {
      TaskBase* next = follow.queue[follow.head++];
      next->run();
      next->release();
    }
    follow.runtime = nullptr;
    for (; follow.head < follow.queue.size(); ++follow.head) runtime_->post_run(*follow.queue[follow.head]);
    follow.queue.clear();
    follow.head = 0;
  }

 private:
  RuntimeCore* runtime_;
  TaskBase* task_;
};

bool earlier(const TimerEntry* a, const TimerEntry* b) noexcept {
  if (a->deadline != b->deadline) return a->deadline < b->deadline;
  return a->sequence < b->sequence;
}

}  // namespace

RuntimeCore* this_thread_runtime() noexcept { return t_runtime; }

void set_thread_name(const std::string& name) noexcept {
  // The kernel keeps 15 bytes and the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

RuntimeCore::RuntimeCore(RuntimeConfig config)
    : config_(std::move(config)),
      virtual_clock_(config_.virtual_time ? std::make_unique<ManualClock>() : nullptr),
      // With one worker, Asio need not wake other threads for queued handlers.
      io_context_(config_.multi_thread && config_.worker_threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(boost::asio::make_work_guard(io_context_)),
      reactor_timer_(io_context_),
      blocking_pool_(std::make_unique<BlockingPool>(
          BlockingPoolOptions{config_.max_blocking_threads, config_.blocking_thread_name})) {}

RuntimeCore::~RuntimeCore() { shutdown(); }

void RuntimeCore::start_workers() {
  workers_.reserve(config_.worker_threads);
  for (std::size_t started = 0; started < config_.worker_threads; ++started) {
    workers_.emplace_back([this] { worker_main(); });
  }
}

void RuntimeCore::worker_main() {
  set_thread_name(config_.thread_name);
  RuntimeScope scope(this);
  io_context_.run();
}

// --- tasks ---

bool RuntimeCore::register_task(TaskBase& task) noexcept {
  std::lock_guard lock(tasks_mutex_);
  if (shut_down_) return false;
  task.registry_hook.task = &task;
  tasks_.push_back(task.registry_hook);
  task.add_ref();
  return true;
}

void RuntimeCore::deregister_task(TaskBase& task) noexcept {
  {
    std::lock_guard lock(tasks_mutex_);
    if (!task.registry_hook.linked()) return;
    IntrusiveList::unlink(task.registry_hook);
  }
  task.release();
}

void RuntimeCore::post_run(TaskBase& task) noexcept {
  if (config_.multi_thread) {
    // A task woken from one of this runtime's workers runs on that worker once the current
    // run ends (a follow-on run), instead of waking another worker: hand-offs between tasks
    // (a socket's reader and the connection it feeds) stay on one thread. A task that gives
    // way (yields, or used up its budget) is queued behind the reactor instead. Queued runs
    // still wake an idle worker when the worker picks its next run with others waiting.
    if (t_follow_ons.runtime == this && running_task() != &task) {
      t_follow_ons.queue.push_back(&task);
      return;
    }
    if (t_runtime == this) {
      post_continuation(task);
      return;
    }
    boost::asio::post(io_context_, RunHandler(this, &task));
    return;
  }
  bool wake_driver = false;
  {
    std::lock_guard lock(local_mutex_);
    local_runs_.push_back(&task);
    wake_driver = std::exchange(parked_, false);
  }
  if (wake_driver) post_wakeup();
}

void RuntimeCore::post_continuation(TaskBase& task) noexcept {
  boost::asio::require(io_context_.get_executor(), boost::asio::execution::blocking.never,
                       boost::asio::execution::relationship.continuation)
      .execute(RunHandler(this, &task));
}

TaskBase* RuntimeCore::pop_local_run() noexcept {
  std::lock_guard lock(local_mutex_);
  if (local_runs_.empty()) return nullptr;
  TaskBase* task = local_runs_.front();
  local_runs_.pop_front();
  return task;
}

bool RuntimeCore::local_runs_pending() noexcept {
  std::lock_guard lock(local_mutex_);
  return !local_runs_.empty();
}

void RuntimeCore::unpark() noexcept {
  std::lock_guard lock(local_mutex_);
  parked_ = false;
}

// True when the driver may sleep in the io_context: nothing is queued, and whoever queues
// a run from now on posts a wake-up.
bool RuntimeCore::park_if_idle() noexcept {
  std::lock_guard lock(local_mutex_);
  if (!local_runs_.empty()) return false;
  parked_ = true;
  return true;
}

void RuntimeCore::post_wakeup() noexcept {
  boost::asio::post(io_context_, [] {});
}

// --- timers ---

bool RuntimeCore::add_timer(TimerEntry& entry, std::coroutine_handle<> handle) noexcept {
  std::lock_guard lock(timer_mutex_);
  if (entry.deadline <= clock().now()) return false;
  entry.arm(handle);
  entry.sequence = ++timer_sequence_;
  heap_push(entry);
  if (config_.multi_thread && heap_.front() == &entry) arm_reactor_timer_locked();
  return true;
}

void RuntimeCore::remove_timer(TimerEntry& entry) noexcept {
  std::lock_guard lock(timer_mutex_);
  if (entry.heap_index != TimerEntry::NOT_IN_HEAP) heap_erase(entry);
  entry.withdraw();
}

void RuntimeCore::fire_due_timers() noexcept {
  std::lock_guard lock(timer_mutex_);
  const Instant now = clock().now();
  while (!heap_.empty() && heap_.front()->deadline <= now) {
    TimerEntry& entry = *heap_.front();
    heap_erase(entry);
    entry.notify();
  }
}

std::optional<Instant> RuntimeCore::next_deadline() noexcept {
  std::lock_guard lock(timer_mutex_);
  if (heap_.empty()) return std::nullopt;
  return heap_.front()->deadline;
}

void RuntimeCore::heap_push(TimerEntry& entry) noexcept {
  entry.heap_index = heap_.size();
  heap_.push_back(&entry);
  sift_up(entry.heap_index);
}

void RuntimeCore::heap_erase(TimerEntry& entry) noexcept {
  const std::size_t index = entry.heap_index;
  const std::size_t last = heap_.size() - 1;
  entry.heap_index = TimerEntry::NOT_IN_HEAP;
  if (index != last) {
    heap_[index] = heap_[last];
    heap_[index]->heap_index = index;
    heap_.pop_back();
    sift_down(index);
    sift_up(index);
  } else {
    heap_.pop_back();
  }
}

void RuntimeCore::sift_up(std::size_t index) noexcept {
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!earlier(heap_[index], heap_[parent])) break;
    std::swap(heap_[index], heap_[parent]);
    heap_[index]->heap_index = index;
    heap_[parent]->heap_index = parent;
    index = parent;
  }
}

void RuntimeCore::sift_down(std::size_t index) noexcept {
  for (;;) {
    std::size_t smallest = index;
    for (std::size_t child : {2 * index + 1, 2 * index + 2}) {
      if (child < heap_.size() && earlier(heap_[child], heap_[smallest])) smallest = child;
    }
    if (smallest == index) return;
    std::swap(heap_[index], heap_[smallest]);
    heap_[index]->heap_index = index;
    heap_[smallest]->heap_index = smallest;
    index = smallest;
  }
}

// Multi-thread runtimes sleep in the reactor; one Asio timer stands for the earliest entry.
void RuntimeCore::arm_reactor_timer_locked() noexcept {
  const Instant deadline = heap_.front()->deadline;
  if (reactor_timer_deadline_ && *reactor_timer_deadline_ <= deadline) return;
  reactor_timer_deadline_ = deadline;
  reactor_timer_.expires_at(deadline);
  reactor_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error != boost::asio::error::operation_aborted) on_reactor_timer();
  });
}

void RuntimeCore::on_reactor_timer() noexcept {
  fire_due_timers();
  std::lock_guard lock(timer_mutex_);
  reactor_timer_deadline_.reset();
  if (!heap_.empty()) arm_reactor_timer_locked();
}

// --- blocking jobs ---

void RuntimeCore::blocking_started() noexcept { blocking_in_flight_.fetch_add(1, std::memory_order_acq_rel); }

void RuntimeCore::blocking_finished() noexcept {
  blocking_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  post_wakeup();
}

// --- driving ---

void RuntimeCore::block_until(JoinStateBase& until) noexcept {
  if (t_runtime != nullptr) fatal("block_on was called on a runtime thread");
  if (config_.multi_thread) {
    until.wait_blocking();
    return;
  }
  if (driving_.exchange(true)) fatal("block_on was called on a current-thread runtime that is already running");
  drive_until(until);
  driving_.store(false);
}

// Runs queued tasks; every EVENT_INTERVAL runs, and whenever the queue runs dry, fires due
// timers and polls the io_context (I/O, wake-ups from other threads). When nothing is left
// to do it sleeps in the io_context until the next timer, or with virtual time jumps there.
void RuntimeCore::drive_until(JoinStateBase& until) noexcept {
  constexpr unsigned EVENT_INTERVAL = 61;
  RuntimeScope scope(this);
  unsigned runs = 0;
  for (;;) {
    if (until.is_finished()) return;
    if (TaskBase* task = pop_local_run()) {
      task->run();
      task->release();
      if (++runs % EVENT_INTERVAL != 0) continue;
    }
    fire_due_timers();
    if (io_context_.poll() > 0) continue;
    if (until.is_finished()) return;
    const std::optional<Instant> deadline = next_deadline();
    if (virtual_clock_ && deadline && blocking_in_flight_.load(std::memory_order_acquire) == 0) {
      // Every task waits and no blocking job may wake one: jump to the next timer.
      if (local_runs_pending()) continue;
      const Instant now = virtual_clock_->now();
      if (*deadline > now) virtual_clock_->advance(*deadline - now);
      continue;
    }
    if (!park_if_idle()) continue;
    if (deadline && !virtual_clock_) {
      io_context_.run_one_until(*deadline);
    } else {
      io_context_.run_one();
    }
    unpark();
  }
}

void RuntimeCore::shutdown() noexcept {
  if (t_runtime == this) fatal("a runtime was shut down from one of its own threads");
  {
    std::lock_guard lock(tasks_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  if (config_.multi_thread) {
    io_context_.stop();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }
  blocking_pool_->shutdown();
  // Destroy the frames of the tasks that are left; their destructors may wake or spawn,
  // which finds them Done or the runtime shut, and may read the runtime's clock.
  RuntimeScope scope(this);
  for (;;) {
    TaskBase* task = nullptr;
    {
      std::lock_guard lock(tasks_mutex_);
      ListNode* node = tasks_.front();
      if (node == nullptr) break;
      task = static_cast<TaskBase::RegistryHook*>(node)->task;
      task->add_ref();
    }
    task->cancel_at_shutdown();
    task->release();
  }
  // Run what is still queued (runs of finished tasks, timer callbacks) so their references
  // are released here rather than when the last handle goes.
  while (TaskBase* task = pop_local_run()) {
    task->run();  // finds the task Done
    task->release();
  }
  work_.reset();
  {
    std::lock_guard lock(timer_mutex_);
    reactor_timer_.cancel();
  }
  io_context_.restart();
  while (io_context_.poll_one() > 0) {
  }
}

}  // namespace platform::runtime::detail
