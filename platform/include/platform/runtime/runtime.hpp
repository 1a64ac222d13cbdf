#pragma once
// Runtimes: where tasks run.
//
//   auto runtime = Runtime::multi_thread({.worker_threads = 4, .thread_name = "mesh-vpn"});
//   int answer = runtime.block_on(main_task());      // runs it, blocks this thread
//
//   auto runtime = Runtime::current_thread({.virtual_time = true});   // tests
//   runtime.block_on(test_body());   // a 7-day sleep inside finishes at once
//
// A multi-thread runtime runs tasks on its worker threads; a current-thread runtime runs
// them on the thread that calls block_on, and only while it does. With virtual time the
// runtime's clock stands still while tasks work and jumps to the next timer when every
// task waits and no blocking job runs, so timer behaviour is exact and instant. Virtual
// time exists only on the current-thread runtime.
//
// One run of a task completes at most TASK_BUDGET awaits without suspending; past that, an
// await that could complete at once lets the other ready tasks run first
// (detail/budget.hpp), so a task that never has to wait cannot hold its thread.
//
// Destroying a Runtime (or shutdown()) cancels every task still alive, destroying its
// frame so its RAII guards run, and waits for blocking jobs that already started.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "platform/runtime/detail/budget.hpp"
#include "platform/runtime/detail/task_core.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

class BlockingPool;

struct MultiThreadOptions {
  std::size_t worker_threads = 0;  // 0: one per processor
  std::string thread_name = "runtime-worker";  // at most 15 bytes are kept
  std::size_t max_blocking_threads = 64;
  std::string blocking_thread_name = "runtime-block";
};

struct CurrentThreadOptions {
  bool virtual_time = false;
  std::size_t max_blocking_threads = 64;
  std::string blocking_thread_name = "runtime-block";
};

namespace detail {
std::shared_ptr<RuntimeCore> current_runtime_core() noexcept;  // fatal outside a runtime
const Clock& runtime_clock(const RuntimeCore& core) noexcept;
BlockingPool& runtime_blocking_pool(RuntimeCore& core) noexcept;
// Runs the runtime on this thread (current-thread) or blocks (multi-thread) until `until`
// has finished.
void block_until(RuntimeCore& core, JoinStateBase& until) noexcept;
[[noreturn]] void rethrow_block_on_failure(JoinError&& error);

template <class T>
JoinHandle<T> spawn_on(std::shared_ptr<RuntimeCore> core, Task<T> task) {
  if (!task.valid()) fatal("spawn of an empty Task");
  auto* state = new TaskCore<T>(std::move(core), std::move(task));
  JoinHandle<T> handle(JoinRef<JoinStateBase>(state), &state->slot());
  state->launch();
  return handle;
}
}  // namespace detail

// A shareable reference to a runtime; spawning through it after shut-down yields tasks
// that are cancelled at once.
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) noexcept : core_(std::move(core)) {}

  template <class T>
  JoinHandle<T> spawn(Task<T> task) const {
    return detail::spawn_on(core_, std::move(task));
  }
  const Clock& clock() const noexcept { return detail::runtime_clock(*core_); }
  BlockingPool& blocking_pool() const noexcept { return detail::runtime_blocking_pool(*core_); }

  // Runs `task` to its end and returns its value; a task that throws rethrows here. Call
  // it from a thread outside every runtime.
  template <class T>
  T block_on(Task<T> task) const {
    JoinHandle<T> handle = spawn(std::move(task));
    detail::block_until(*core_, *handle.state());
    auto outcome = handle.take_finished();
    if (!outcome) detail::rethrow_block_on_failure(std::move(outcome.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }

  detail::RuntimeCore& core() const noexcept { return *core_; }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
 public:
  static Runtime multi_thread(MultiThreadOptions options = {});
  static Runtime current_thread(CurrentThreadOptions options = {});

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&& other) noexcept;
  ~Runtime();

  template <class T>
  T block_on(Task<T> task) {
    return handle().block_on(std::move(task));
  }
  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return handle().spawn(std::move(task));
  }

  Handle handle() const noexcept { return Handle(core_); }
  const Clock& clock() const noexcept { return detail::runtime_clock(*core_); }
  // The clock to move by hand in a virtual-time runtime; null otherwise. Timers that fall
  // due fire the next time the runtime runs.
  ManualClock* virtual_clock() const noexcept;
  void shutdown() noexcept;

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) noexcept : core_(std::move(core)) {}

  std::shared_ptr<detail::RuntimeCore> core_;
};

// --- for code running in a task ---

// The runtime the calling task runs on.
Handle current() noexcept;
std::optional<Handle> try_current() noexcept;

template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return detail::spawn_on(detail::current_runtime_core(), std::move(task));
}

// The clock of the current runtime (virtual in virtual-time tests): use it for every
// reading of time that is compared with a timer.
const Clock& clock() noexcept;
inline Instant now() noexcept { return clock().now(); }

// Lets the other ready tasks run before the caller continues.
struct YieldNow {
  detail::Waiter waiter_;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  void await_resume() noexcept { waiter_.mark_consumed(); }
  ~YieldNow();
};
inline YieldNow yield_now() noexcept { return {}; }

// Counts work the caller does on its own task (a computation in place of an await) as
// `units` awaits that complete at once against the task's budget (TASK_BUDGET a run), and
// lets the other ready tasks run first once that budget is spent (detail/budget.hpp).
// Await it before the work, so that a caller dropped meanwhile has done none of it.
struct ConsumeBudget : YieldNow {
  unsigned units = 1;
  bool await_ready() const noexcept { return detail::take_budget(units); }
};
inline ConsumeBudget consume_budget(unsigned units = 1) noexcept { return {{}, units}; }

}  // namespace platform::runtime
