#pragma once
// Cancellation tokens: a tree of flags. Cancelling a token cancels all its descendants;
// cancelling a child leaves its parent alone. Copies of a token are the same token.
//
//   CancellationToken shutdown;
//   spawn(worker(shutdown.child_token()));
//   ...
//   co_await shutdown.cancelled();          // in a task: completes once cancelled
//   auto got = co_await run_until_cancelled(token, rx.recv());   // nullopt if cancelled

#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/select.hpp"

namespace platform::runtime {

namespace detail {
class CancellationNode;
}

class [[nodiscard]] WaitForCancellation;
class [[nodiscard]] CancelOnDrop;

class CancellationToken {
 public:
  // A new root token.
  CancellationToken();

  void cancel() const noexcept;
  bool is_cancelled() const noexcept;
  // A token cancelled with this one (or on its own); cancelled already if this one is.
  CancellationToken child_token() const;
  // Completes once the token is cancelled.
  WaitForCancellation cancelled() const noexcept;
  // Cancels the token when the guard goes.
  CancelOnDrop drop_guard() const noexcept;

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancellationNode> node) noexcept : node_(std::move(node)) {}
  friend class WaitForCancellation;

  std::shared_ptr<detail::CancellationNode> node_;
};

class WaitForCancellation {
 public:
  explicit WaitForCancellation(CancellationToken token) noexcept : token_(std::move(token)) {}
  WaitForCancellation(WaitForCancellation&&) noexcept = default;
  ~WaitForCancellation();

  bool await_ready() const noexcept { return token_.is_cancelled(); }
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  void await_resume() noexcept { waiter_.mark_consumed(); }
  void abandon_wait() noexcept;  // for select on an lvalue

 private:
  CancellationToken token_;
  detail::Waiter waiter_;
};

class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancellationToken token) noexcept : token_(std::move(token)) {}
  CancelOnDrop(CancelOnDrop&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  ~CancelOnDrop() {
    if (token_) token_->cancel();
  }
  // Gives the token back without cancelling it.
  CancellationToken disarm() && noexcept { return *std::exchange(token_, std::nullopt); }

 private:
  std::optional<CancellationToken> token_;
};

inline WaitForCancellation CancellationToken::cancelled() const noexcept { return WaitForCancellation(*this); }
inline CancelOnDrop CancellationToken::drop_guard() const noexcept { return CancelOnDrop(*this); }

namespace detail {
template <class Result, class Selected>
Task<std::optional<Result>> unless_cancelled(Task<Selected> selected) {
  auto outcome = co_await std::move(selected);
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(outcome));
}
}  // namespace detail

// Runs `awaitable` unless the token is (or gets) cancelled first: its result, or nullopt
// (the awaitable dropped) on cancellation. Void results come back as std::monostate. An
// rvalue is moved in at the call; an lvalue is used in place, as by select.
template <class Awaitable>
auto run_until_cancelled(const CancellationToken& token, Awaitable&& awaitable)
    -> Task<std::optional<detail::select_value_t<Awaitable>>> {
  return detail::unless_cancelled<detail::select_value_t<Awaitable>>(
      select_in_order(token.cancelled(), std::forward<Awaitable>(awaitable)));
}

}  // namespace platform::runtime
