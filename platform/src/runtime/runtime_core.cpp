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
#include <chrono>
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

bool earlier(const TimerEntry* a, const TimerEntry* b) noexcept {
  if (a->deadline != b->deadline) return a->deadline < b->deadline;
  return a->sequence < b->sequence;
}

}  // namespace

namespace runtime_core_workers {

// The scheduling state of a multi-thread runtime's worker, on its own thread.
struct WorkerState {
  RuntimeCore* runtime = nullptr;  // whose worker this thread is
  RuntimeCore::Worker* worker = nullptr;
  bool in_run = false;  // inside a chain of runs
  bool holds_reactor = false;
  unsigned runs_since_poll = 0;
};

thread_local WorkerState t_worker;

}  // namespace runtime_core_workers

RuntimeCore* this_thread_runtime() noexcept { return t_runtime; }

void set_thread_name(const std::string& name) noexcept {
  // The kernel keeps 15 bytes and the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

RuntimeCore::RuntimeCore(RuntimeConfig config)
    : config_(std::move(config)),
      virtual_clock_(config_.virtual_time ? std::make_unique<ManualClock>() : nullptr),
      // Multi-thread runtimes run the io_context on one worker at a time (the reactor), so
      // Asio need not wake other threads for the handlers it has queued.
      io_context_(config_.multi_thread ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(boost::asio::make_work_guard(io_context_)),
      reactor_timer_(io_context_),
      blocking_pool_(std::make_unique<BlockingPool>(
          BlockingPoolOptions{config_.max_blocking_threads, config_.blocking_thread_name})) {}

RuntimeCore::~RuntimeCore() { shutdown(); }

void RuntimeCore::start_workers() {
  {
    std::lock_guard lock(run_mutex_);
    searching_ = config_.worker_threads;  // each looks at the queue once it starts
  }
  // Every worker's state exists before the first starts: the watch looks at all of them.
  worker_states_.reserve(config_.worker_threads);
  while (worker_states_.size() < config_.worker_threads) worker_states_.push_back(std::make_unique<Worker>());
  workers_.reserve(config_.worker_threads);
  for (const auto& worker : worker_states_)
    workers_.emplace_back([this, &worker = *worker] { worker_main(worker); });
}

// A worker takes queued runs. With none left it waits for I/O in the io_context when no
// other worker holds it or runs tasks, and otherwise sleeps until it is woken: a busy
// worker looks at the reactor itself when its runs end, every EVENT_INTERVAL runs and after
// a task gave way, so an idle worker waiting in the reactor meanwhile would only take the
// next event from it and leave both threads handing work back and forth.
void RuntimeCore::worker_main(Worker& worker) {
  set_thread_name(config_.thread_name);
  RuntimeScope scope(this);
  auto& self = runtime_core_workers::t_worker;
  self.runtime = this;
  self.worker = &worker;
  bool take_over = false;  // the watch found the reactor neglected: wait in it
  // Each worker's runs at the last look, while this one waits in the reactor.
  std::vector<std::uint64_t> runs_seen;
  note_progress(runs_seen);
  auto watched_at = std::chrono::steady_clock::now();
  std::unique_lock lock(run_mutex_);
  while (!stopping_) {
    const bool poll_due = take_over || reactor_due_ || self.runs_since_poll >= EVENT_INTERVAL;
    if (poll_due && reactor_held_) {
      reactor_due_ = false;  // another worker looks at the reactor
      self.runs_since_poll = 0;
      take_over = false;
    }
    if (!runs_.empty() && !(poll_due && !reactor_held_)) {
      TaskBase* task = pop_run_locked();
      --searching_;
      ++busy_;
      Worker* woken = wake_if_late_locked();
      lock.unlock();
      if (woken != nullptr) woken->wake.notify_one();
      run_chain(task);
      lock.lock();
      --busy_;
      ++searching_;
      continue;
    }
    if (!reactor_held_ && (poll_due || busy_ == 0)) {
      const bool wait = runs_.empty() && (busy_ == 0 || take_over);
      // While other workers are up, one of them may get stuck in a run: keep watch.
      const bool watch = wait && (busy_ > 0 || searching_ > 1);
      const bool idle = wait && busy_ == 0;
      reactor_held_ = true;
      ++reactor_visits_;
      reactor_due_ = false;
      self.holds_reactor = true;
      self.runs_since_poll = 0;
      take_over = false;
      if (wait) {
        --searching_;
        reactor_asleep_ = true;
      }
      lock.unlock();
      if (wait) aim_reactor_timer();
      if (watch) {
        (void)io_context_.run_one_for(WATCH_INTERVAL);
      } else if (wait) {
        io_context_.run_one();
      }
      io_context_.poll();
      lock.lock();
      if (std::exchange(reactor_asleep_, false)) ++searching_;
      reactor_held_ = false;
      self.holds_reactor = false;
      const auto now = std::chrono::steady_clock::now();
      if (idle) busy_since_ = now;
      if (watch && now - watched_at >= WATCH_INTERVAL) {
        if (TaskBase* stuck = take_stuck_follow_on(worker, runs_seen)) runs_.push_front({stuck, now});
        watched_at = now;
      }
      continue;
    }
    take_over = park_locked(lock, worker);
  }
  self.runtime = nullptr;
}

// Sleeps until woken. The first worker to sleep keeps watch: it wakes every
// WATCH_INTERVAL (backing off to WATCH_IDLE_INTERVAL while no worker is found busy) and takes over
// when busy workers leave the reactor, a queued run or a follow-on unattended for a whole
// interval (a task that keeps its thread that long), handing the watch to another sleeping
// worker. True when it takes over the reactor.
bool RuntimeCore::park_locked(std::unique_lock<std::mutex>& lock, Worker& worker) noexcept {
  --searching_;
  worker.woken = false;
  parked_workers_.push_back(&worker);
  const auto woken = [&] { return worker.woken || stopping_; };
  if (watch_ != nullptr) {
    worker.wake.wait(lock, woken);
    return false;
  }
  watch_ = &worker;
  std::vector<std::uint64_t> runs_seen;
  note_progress(runs_seen);
  auto interval = WATCH_INTERVAL;
  bool neglected = false;
  bool late = false;
  for (;;) {
    const std::uint64_t visits = reactor_visits_;
    const std::uint64_t pops = pops_;
    if (worker.wake.wait_for(lock, interval, woken)) break;
    neglected = !reactor_held_ && busy_ > 0 && reactor_visits_ == visits;
    late = !runs_.empty() && searching_ == 0 && pops_ == pops;
    if (TaskBase* stuck = take_stuck_follow_on(worker, runs_seen)) {
      runs_.push_front({stuck, std::chrono::steady_clock::now()});
      late = true;
    }
    if (neglected || late) break;
    // Work that came and went between two looks needs no closer watch: only a worker in a
    // run or a queued run can hold the reactor or the queue up. Light traffic (a packet
    // every few milliseconds) so lets the watch back off as an idle runtime does.
    const bool quiet = (reactor_visits_ == visits && pops_ == pops) || (busy_ == 0 && runs_.empty());
    interval = quiet ? std::min(2 * interval, WATCH_IDLE_INTERVAL) : WATCH_INTERVAL;
  }
  watch_ = nullptr;
  if (!neglected && !late) return false;
  std::erase(parked_workers_, &worker);
  ++searching_;
  if (!parked_workers_.empty()) {
    Worker* successor = unpark_locked();  // sleeps again as the watch
    lock.unlock();
    successor->wake.notify_one();
    lock.lock();
  }
  return neglected;
}

void RuntimeCore::note_progress(std::vector<std::uint64_t>& runs_seen) const noexcept {
  runs_seen.clear();
  for (const auto& worker : worker_states_) runs_seen.push_back(worker->runs.load(std::memory_order_relaxed));
}

// The follow-on of a worker that has made no run since the last look, if any.
TaskBase* RuntimeCore::take_stuck_follow_on(const Worker& watch,
                                            std::vector<std::uint64_t>& runs_seen) noexcept {
  TaskBase* stuck = nullptr;
  for (std::size_t index = 0; index < worker_states_.size(); ++index) {
    Worker& other = *worker_states_[index];
    if (&other == &watch) continue;
    const std::uint64_t runs = other.runs.load(std::memory_order_relaxed);
    if (runs == std::exchange(runs_seen[index], runs) && stuck == nullptr) {
      stuck = other.next.exchange(nullptr, std::memory_order_acq_rel);
    }
  }
  return stuck;
}

// Runs `task` (adopting its reference) and the follow-ons it leads to.
void RuntimeCore::run_chain(TaskBase* task) noexcept {
  auto& self = runtime_core_workers::t_worker;
  for (std::size_t ran = 1;; ++ran) {
    self.in_run = true;
    task->run();
    self.in_run = false;
    task->release();
    self.worker->runs.store(self.worker->runs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++self.runs_since_poll;
    task = self.worker->next.exchange(nullptr, std::memory_order_acq_rel);
    if (task == nullptr) return;
    if (ran == FOLLOW_ON_BUDGET || self.runs_since_poll >= EVENT_INTERVAL) {
      self.in_run = true;  // queued as by a run
      enqueue(*task, false);
      self.in_run = false;
      return;
    }
  }
}

TaskBase* RuntimeCore::pop_run_locked() noexcept {
  TaskBase* task = runs_.front().task;
  runs_.pop_front();
  ++pops_;
  return task;
}

// A worker for the next run if the busy ones do not keep up (late_locked).
RuntimeCore::Worker* RuntimeCore::wake_if_late_locked() noexcept {
  if (runs_.empty() || searching_ > 0 || parked_workers_.empty() || stopping_) return nullptr;
  if (!late_locked(std::chrono::steady_clock::now())) return nullptr;
  return unpark_locked();
}

// The oldest queued run waited past QUEUE_DELAY while no worker looks at the queue, and
// the runtime has been busy for longer than one burst of work takes (SPREAD_AFTER).
bool RuntimeCore::late_locked(std::chrono::steady_clock::time_point now) const noexcept {
  return !runs_.empty() && searching_ == 0 && now - runs_.front().queued_at >= QUEUE_DELAY &&
         now - busy_since_ >= SPREAD_AFTER;
}

// The most recent sleeper, sparing the watch while others sleep.
RuntimeCore::Worker* RuntimeCore::unpark_locked() noexcept {
  auto chosen = parked_workers_.end() - 1;
  if (*chosen == watch_ && parked_workers_.size() > 1) --chosen;
  Worker* woken = *chosen;
  parked_workers_.erase(chosen);
  woken->woken = true;
  ++searching_;
  return woken;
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
    schedule(task);
    return;
  }
  if (running_task() == &task) gave_way_ = true;
  bool wake_driver = false;
  {
    std::lock_guard lock(run_mutex_);
    local_runs_.push_back(&task);
    wake_driver = std::exchange(parked_, false);
  }
  if (wake_driver) post_wakeup();
}

// A task woken by a run on one of our workers becomes that worker's follow-on if it has
// none yet; every other run joins the queue.
void RuntimeCore::schedule(TaskBase& task) noexcept {
  auto& self = runtime_core_workers::t_worker;
  const bool ours = self.runtime == this;
  if (ours && self.in_run) {
    if (running_task() == &task) {
      enqueue(task, true);
      return;
    }
    if (self.worker->next.load(std::memory_order_relaxed) == nullptr) {
      self.worker->next.store(&task, std::memory_order_release);
      return;
    }
  }
  enqueue(task, false);
}

// A run queued by one of our workers (from a run, or from the reactor) wakes nobody at
// once: that worker takes it when its current runs end, unless it falls behind under
// lasting load, which the wait of the oldest queued run shows (QUEUE_DELAY) once the
// runtime has been busy past SPREAD_AFTER: waking a worker costs two context switches and
// often finds the work gone. A run queued from elsewhere (a
// blocking job's completion, another runtime, a thread of the application) wakes a worker
// unless enough of them are looking at the queue already. A task that gave way (yielded,
// or used up its budget) has the reactor polled before the next run, so that I/O which
// came meanwhile is seen.
void RuntimeCore::enqueue(TaskBase& task, bool gave_way) noexcept {
  auto& self = runtime_core_workers::t_worker;
  const bool ours = self.runtime == this;
  Worker* woken = nullptr;
  bool interrupt = false;
  {
    std::lock_guard lock(run_mutex_);
    const auto now = std::chrono::steady_clock::now();
    runs_.push_back({&task, now});
    if (gave_way) reactor_due_ = true;
    if (ours && self.holds_reactor && reactor_asleep_) {
      // Woken in the reactor by I/O or a timer: this worker takes runs once it leaves it.
      reactor_asleep_ = false;
      ++searching_;
    }
    const bool from_worker = ours && (self.in_run || self.holds_reactor);
    const bool behind = from_worker ? late_locked(now) : runs_.size() > searching_;
    if (behind && !stopping_) {
      if (reactor_asleep_ && (busy_ == 0 || parked_workers_.empty())) {
        reactor_asleep_ = false;  // everyone is idle: the worker in the reactor takes it
        ++searching_;
        interrupt = true;
      } else if (!parked_workers_.empty()) {
        woken = unpark_locked();
      }
    }
  }
  if (woken != nullptr) woken->wake.notify_one();
  if (interrupt) post_wakeup();
}

TaskBase* RuntimeCore::pop_local_run() noexcept {
  std::lock_guard lock(run_mutex_);
  if (local_runs_.empty()) return nullptr;
  TaskBase* task = local_runs_.front();
  local_runs_.pop_front();
  return task;
}

bool RuntimeCore::local_runs_pending() noexcept {
  std::lock_guard lock(run_mutex_);
  return !local_runs_.empty();
}

void RuntimeCore::unpark() noexcept {
  std::lock_guard lock(run_mutex_);
  parked_ = false;
}

// True when the driver may sleep in the io_context: nothing is queued, and whoever queues
// a run from now on posts a wake-up.
bool RuntimeCore::park_if_idle() noexcept {
  std::lock_guard lock(run_mutex_);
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

// The reactor timer only ever moves earlier while timers come and go, since most of them go
// while the workers are busy and a stale expiry then costs one handler run. Before a worker
// sleeps, though, a stale one would wake it for nothing (a cancelled acknowledgement delay
// or read deadline at every packet of a quiet connection), so it is aimed at the earliest
// entry again, or stopped when none is left.
void RuntimeCore::aim_reactor_timer() noexcept {
  std::lock_guard lock(timer_mutex_);
  if (!reactor_timer_deadline_) return;
  if (!heap_.empty() && heap_.front()->deadline <= *reactor_timer_deadline_) return;
  reactor_timer_deadline_.reset();
  if (heap_.empty()) {
    reactor_timer_.cancel();
    return;
  }
  arm_reactor_timer_locked();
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
  if (!config_.multi_thread) post_wakeup();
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

// Runs queued tasks; every EVENT_INTERVAL runs, after a task gave way and whenever the
// queue runs dry, fires due timers and polls the io_context (I/O, wake-ups from other
// threads). When nothing is left to do it sleeps in the io_context until the next timer, or
// with virtual time jumps there.
void RuntimeCore::drive_until(JoinStateBase& until) noexcept {
  RuntimeScope scope(this);
  unsigned runs = 0;
  for (;;) {
    if (until.is_finished()) return;
    if (TaskBase* task = pop_local_run()) {
      task->run();
      task->release();
      const bool gave_way = std::exchange(gave_way_, false);
      if (++runs % EVENT_INTERVAL != 0 && !gave_way) continue;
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
    {
      std::lock_guard lock(run_mutex_);
      stopping_ = true;
      parked_workers_.clear();
    }
    for (const auto& worker : worker_states_) worker->wake.notify_all();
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
  for (;;) {
    TaskBase* task = pop_local_run();
    if (task == nullptr) {
      std::lock_guard lock(run_mutex_);
      if (runs_.empty()) break;
      task = pop_run_locked();
    }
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
