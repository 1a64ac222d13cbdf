#include "platform/runtime/detail/task_core.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/runtime/detail/budget.hpp"
#include "runtime_core.hpp"

namespace platform::runtime::detail {
namespace {

thread_local TaskBase* t_task = nullptr;
// The task, or the WakeScope inside it whose coroutines run now.
thread_local WakeTarget* t_target = nullptr;

// Resumptions one run may make before it lets other tasks have the thread.
constexpr unsigned RESUME_BUDGET = 64;

// What is left of the running task's budget of awaits that complete at once.
constexpr unsigned NO_BUDGET_LIMIT = ~0u;  // outside a task's run
thread_local unsigned t_budget = NO_BUDGET_LIMIT;

}  // namespace

void fatal(const char* message) noexcept {
  std::fprintf(stderr, "platform::runtime: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// The thread-locals are read only through calls that are never inlined: clang may keep a
// thread-local's address across a coroutine's suspension when the access is inlined into the
// coroutine, which may resume on another worker.
[[gnu::noinline]] TaskBase* running_task() noexcept { return t_task; }

[[gnu::noinline]] WakeTarget& current_wake_target() noexcept {
  if (t_target == nullptr) fatal("a runtime wait was awaited outside a task");
  return *t_target;
}

[[gnu::noinline]] bool take_budget(unsigned units) noexcept {
  if (t_budget == 0) return false;
  if (t_budget != NO_BUDGET_LIMIT) t_budget -= std::min(units, t_budget);
  return true;
}

[[gnu::noinline]] bool has_budget() noexcept { return t_budget != 0; }

[[gnu::noinline]] WakeTargetSwap::WakeTargetSwap(WakeTarget& target) noexcept
    : previous_(std::exchange(t_target, &target)) {}

[[gnu::noinline]] WakeTargetSwap::~WakeTargetSwap() { t_target = previous_; }

// --- Waiter ---

void Waiter::hold_target() noexcept {
  if (!wake_.handle) {  // a registration only: nothing resumes through the target
    let_go_target();
    return;
  }
  if (held_ == wake_.target) return;
  let_go_target();
  if (wake_.target->held_by_waits() && wake_.target->hold(*this)) held_ = wake_.target;
}

void Waiter::arm(std::coroutine_handle<> handle) noexcept {
  wake_.target = &current_wake_target();
  wake_.handle = handle;
  state_ = State::Waiting;
  registered_ = true;
  hold_target();
}

// A wait registered by one task may be awaited by another: the wake-up goes to the task
// that suspends on it, which is the only one that may resume the coroutine.
void Waiter::set_handle(std::coroutine_handle<> handle) noexcept {
  wake_.handle = handle;
  if (handle) {
    wake_.target = &current_wake_target();
    hold_target();
  } else {
    let_go_target();
  }
}

void Waiter::notify() noexcept {
  state_ = State::Notified;
  if (wake_.handle) wake_.target->wake(wake_);
}

void Waiter::notify_after_others() noexcept {
  state_ = State::Notified;
  wake_.target->yield(wake_);
}

void Waiter::take_over(Waiter& other) noexcept {
  if (other.wake_.handle) fatal("a wait was moved while a task was suspended on it");
  if (other.linked()) IntrusiveList::replace(other, *this);
  wake_.target = other.wake_.target;
  let_go_target();
  held_ = std::exchange(other.held_, nullptr);
  state_ = std::exchange(other.state_, State::Idle);
  registered_ = std::exchange(other.registered_, false);
}

Waiter::State Waiter::withdraw() noexcept {
  const State was = state_;
  if (was == State::Waiting) {
    if (linked()) IntrusiveList::unlink(*this);
    state_ = State::Idle;
  } else if (was == State::Notified && wake_.handle) {
    wake_.target->unqueue(wake_);
  }
  registered_ = false;
  let_go_target();
  return was;
}

// --- TaskBase ---

TaskBase::TaskBase(std::shared_ptr<RuntimeCore> runtime) noexcept : runtime_(std::move(runtime)) {}

TaskBase::~TaskBase() = default;

void TaskBase::start(std::coroutine_handle<> root) noexcept {
  root_ = root;
  start_node_.handle = root;
  start_node_.target = this;
  if (!runtime_->register_task(*this)) {
    {
      std::lock_guard lock(schedule_mutex_);
      state_ = State::Done;
    }
    finish(true);
    return;
  }
  wake(start_node_);
}

std::shared_ptr<RuntimeCore> TaskBase::claim_post_locked() noexcept {
  state_ = State::Scheduled;
  add_ref();  // owned by the posted run
  return runtime_;
}

void TaskBase::wake(WakeNode& node) noexcept {
  std::shared_ptr<RuntimeCore> post_to;
  {
    std::lock_guard lock(schedule_mutex_);
    if (state_ == State::Done) return;
    if (!node.queued) {
      ready_.push_back(node);
      node.queued = true;
    }
    if (state_ == State::Idle) post_to = claim_post_locked();
  }
  if (post_to) post_to->post_run(*this);
}

void TaskBase::unqueue(WakeNode& node) noexcept {
  std::lock_guard lock(schedule_mutex_);
  if (node.queued) {
    IntrusiveList::unlink(node);
    node.queued = false;
  }
}

void TaskBase::yield(WakeNode& node) noexcept {
  std::lock_guard lock(schedule_mutex_);
  if (!node.queued) {
    ready_.push_back(node);
    node.queued = true;
  }
  yield_requested_ = true;
}

void TaskBase::request_abort() noexcept {
  std::shared_ptr<RuntimeCore> post_to;
  {
    std::lock_guard lock(schedule_mutex_);
    if (state_ == State::Done || abort_requested_) return;
    abort_requested_ = true;
    if (state_ == State::Idle) post_to = claim_post_locked();
  }
  if (post_to) post_to->post_run(*this);
}

void TaskBase::run() noexcept {
  TaskBase* const previous = std::exchange(t_task, this);
  WakeTarget* const previous_target = std::exchange(t_target, this);
  const unsigned previous_budget = std::exchange(t_budget, TASK_BUDGET);
  unsigned resumes_left = RESUME_BUDGET;
  for (;;) {
    WakeNode* node = nullptr;
    bool cancel = false;
    std::shared_ptr<RuntimeCore> post_to;
    {
      std::lock_guard lock(schedule_mutex_);
      if (state_ == State::Done) break;
      if (abort_requested_) {
        state_ = State::Done;
        cancel = true;
      } else if (ready_.empty()) {
        state_ = State::Idle;
        break;
      } else if (yield_requested_ || resumes_left-- == 0) {
        yield_requested_ = false;
        post_to = claim_post_locked();
      } else {
        node = static_cast<WakeNode*>(ready_.pop_front());
        node->queued = false;
        state_ = State::Running;
      }
    }
    if (cancel) {
      finish(true);
      break;
    }
    if (post_to) {
      post_to->post_run(*this);
      break;
    }
    node->handle.resume();
    if (root_.done()) {
      {
        std::lock_guard lock(schedule_mutex_);
        state_ = State::Done;
      }
      finish(false);
      break;
    }
  }
  t_budget = previous_budget;
  t_target = previous_target;
  t_task = previous;
}

void TaskBase::cancel_at_shutdown() noexcept {
  {
    std::lock_guard lock(schedule_mutex_);
    if (state_ == State::Done) return;
    state_ = State::Done;
  }
  TaskBase* const previous = std::exchange(t_task, this);
  WakeTarget* const previous_target = std::exchange(t_target, this);
  finish(true);
  t_target = previous_target;
  t_task = previous;
}

// State is Done: nobody else touches the frame, the ready list or runtime_ any more.
void TaskBase::finish(bool cancelled) noexcept {
  std::shared_ptr<RuntimeCore> runtime = std::move(runtime_);
  if (cancelled) {
    on_cancelled();
  } else {
    on_root_done();
  }
  root_ = {};
  {
    std::lock_guard lock(schedule_mutex_);
    while (ListNode* node = ready_.pop_front()) static_cast<WakeNode*>(node)->queued = false;
  }
  runtime->deregister_task(*this);
}

// --- JoinStateBase ---

bool JoinStateBase::register_joiner(Waiter& waiter, std::coroutine_handle<> handle) noexcept {
  std::lock_guard lock(mutex_);
  if (is_finished()) return false;
  waiter.enqueue(joiners_, handle);
  return true;
}

void JoinStateBase::withdraw_joiner(Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  waiter.withdraw();
}

void JoinStateBase::set_listener(JoinListener* listener, std::uint64_t id) noexcept {
  std::lock_guard lock(mutex_);
  listener_ = listener;
  listener_id_ = id;
  if (is_finished()) listener->on_join_ready(id);
}

void JoinStateBase::clear_listener() noexcept {
  std::lock_guard lock(mutex_);
  listener_ = nullptr;
}

void JoinStateBase::wait_blocking() noexcept {
  std::unique_lock lock(mutex_);
  if (is_finished()) return;
  std::condition_variable finished;
  blocked_ = &finished;
  finished.wait(lock, [this] { return is_finished(); });
  blocked_ = nullptr;
}

void JoinStateBase::publish_locked() noexcept {
  notify_all(joiners_);
  if (listener_ != nullptr) listener_->on_join_ready(listener_id_);
  if (blocked_ != nullptr) blocked_->notify_all();
}

}  // namespace platform::runtime::detail
