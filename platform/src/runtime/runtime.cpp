#include "platform/runtime/runtime.hpp"

#include <thread>

#include "platform/log.hpp"
#include "runtime_core.hpp"

namespace platform::runtime {

// --- JoinError ---

JoinError JoinError::panicked(std::exception_ptr thrown) {
  JoinError error{Kind::Panicked, {}, thrown};
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& exception) {
    error.message = exception.what();
  } catch (...) {
    error.message = "unknown exception";
  }
  return error;
}

std::string to_string(const JoinError& error) {
  if (error.is_cancelled()) return "task was cancelled";
  return "task panicked: " + error.message;
}

// --- Runtime ---

Runtime Runtime::multi_thread(MultiThreadOptions options) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  auto core = std::make_shared<detail::RuntimeCore>(detail::RuntimeConfig{
      .multi_thread = true,
      .worker_threads = workers,
      .thread_name = std::move(options.thread_name),
      .virtual_time = false,
      .max_blocking_threads = options.max_blocking_threads,
      .blocking_thread_name = std::move(options.blocking_thread_name),
  });
  core->start_workers();
  return Runtime(std::move(core));
}

Runtime Runtime::current_thread(CurrentThreadOptions options) {
  return Runtime(std::make_shared<detail::RuntimeCore>(detail::RuntimeConfig{
      .multi_thread = false,
      .worker_threads = 0,
      .thread_name = {},
      .virtual_time = options.virtual_time,
      .max_blocking_threads = options.max_blocking_threads,
      .blocking_thread_name = std::move(options.blocking_thread_name),
  }));
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() noexcept {
  if (core_) core_->shutdown();
}

ManualClock* Runtime::virtual_clock() const noexcept { return core_->virtual_clock(); }

// --- the current runtime ---

Handle current() noexcept { return Handle(detail::current_runtime_core()); }

std::optional<Handle> try_current() noexcept {
  detail::RuntimeCore* core = detail::this_thread_runtime();
  if (core == nullptr) return std::nullopt;
  return Handle(core->shared_from_this());
}

const Clock& clock() noexcept {
  detail::RuntimeCore* core = detail::this_thread_runtime();
  if (core == nullptr) detail::fatal("the runtime clock was read outside a runtime");
  return core->clock();
}

bool YieldNow::await_suspend(std::coroutine_handle<> handle) noexcept {
  waiter_.arm(handle);
  waiter_.notify_after_others();
  return true;
}

YieldNow::~YieldNow() {
  if (waiter_.registered()) waiter_.withdraw();
}

namespace detail {

JoinError panic_from(std::exception_ptr thrown) noexcept {
  JoinError error = JoinError::panicked(std::move(thrown));
  VLOG_WARN("platform::runtime", "task panicked", {"error", error.message});
  return error;
}

std::shared_ptr<RuntimeCore> current_runtime_core() noexcept {
  RuntimeCore* core = this_thread_runtime();
  if (core == nullptr) fatal("spawn or a timer was used outside a runtime");
  return core->shared_from_this();
}

const Clock& runtime_clock(const RuntimeCore& core) noexcept { return core.clock(); }

BlockingPool& runtime_blocking_pool(RuntimeCore& core) noexcept { return core.blocking_pool(); }

void block_until(RuntimeCore& core, JoinStateBase& until) noexcept { core.block_until(until); }

void rethrow_block_on_failure(JoinError&& error) {
  if (error.is_panic()) std::rethrow_exception(error.exception);
  fatal("the task given to block_on was cancelled");
}

}  // namespace detail
}  // namespace platform::runtime
