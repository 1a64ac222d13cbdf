#pragma once
// An awaitable that is ready at once when a synchronous attempt already has the answer, and
// otherwise makes and awaits a task. The packet path awaits it on every packet: the ready
// case allocates nothing, while a coroutine would allocate its frame each time.
//
//   ReadyOr<int, Slow> answer(try_now(), [this] { return wait_and_compute(); });
//   int value = co_await std::move(answer);
//
// The slow path runs only from await_suspend, so whatever it captures by reference must
// live until the co_await completes (await the object within the expression that made it).

#include <coroutine>
#include <optional>
#include <utility>

#include "platform/runtime/task.hpp"

namespace mesh_vpn::admission {

template <class T, class Slow>
class [[nodiscard]] ReadyOr {
 public:
  ReadyOr(std::optional<T> ready, Slow slow) : ready_(std::move(ready)), slow_(std::move(slow)) {}
  ReadyOr(ReadyOr&&) = default;
  ReadyOr& operator=(ReadyOr&&) = delete;

  bool await_ready() const noexcept { return ready_.has_value(); }
  bool await_suspend(std::coroutine_handle<> caller) {
    task_ = slow_();
    awaiter_.emplace(task_.operator co_await());
    return awaiter_->await_suspend(caller);
  }
  T await_resume() {
    if (ready_) return std::move(*ready_);
    return awaiter_->await_resume();
  }

 private:
  using Awaiter = decltype(std::declval<platform::runtime::Task<T>&>().operator co_await());

  std::optional<T> ready_;
  Slow slow_;
  platform::runtime::Task<T> task_;
  std::optional<Awaiter> awaiter_;  // destroyed before task_, whose frame it refers to
};

}  // namespace mesh_vpn::admission
