#pragma once
// Waiting for the first of several awaitables.
//
//   auto first = co_await select(rx.recv(), token.cancelled(), sleep(5s));
//   switch (first.index()) { case 0: use(std::get<0>(first)); ... }
//
// select() starts its branches from a randomly chosen one on each call, so no branch
// starves another; select_in_order() starts them in the order given, so an earlier branch
// that is ready at once always wins. Otherwise the first branch to complete wins. The
// result is a std::variant indexed like the arguments (std::monostate for void results).
// As soon as a branch wins, every other branch is dropped: its frame is destroyed and its
// waits withdrawn before select's task completes, also when the caller keeps that task
// (`auto pending = select(...); co_await pending;`). A branch that throws wins, and the
// exception propagates.
//
// Arguments given as rvalues are moved into the select when it is called and are
// destroyed with their branch; an enabled Notified may be moved in like any other wait
// and keeps its registration. Lvalues are used in place and survive a lost select, ready
// to be awaited again: a Task keeps running and can be awaited by a later select, a
// Notified enabled beforehand stays registered, a Sleep keeps its deadline. (An lvalue
// awaiter must offer abandon_wait() for this.)
// Dropping a wait is safe for every wait of this runtime: receiving from a channel, a
// semaphore acquire, a join or a notification never loses the item it was waiting for.

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

namespace detail {

template <class A>
decltype(auto) get_awaiter(A&& awaitable) {
  if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
    return std::forward<A>(awaitable).operator co_await();
  } else {
    return std::forward<A>(awaitable);
  }
}

}  // namespace detail

// What `co_await std::declval<A>()` yields.
template <class A>
using await_result_t = decltype(detail::get_awaiter(std::declval<A>()).await_resume());

namespace detail {

template <class A>
using select_value_t = std::conditional_t<std::is_void_v<await_result_t<A>>, std::monostate,
                                          std::remove_cvref_t<await_result_t<A>>>;

// Shared by the branches of one select; they all run on the same task's thread.
struct SelectState {
  int winner = -1;
  bool parent_suspended = false;
  std::coroutine_handle<> parent;
};

template <class R>
class Branch {
 public:
  class promise_type {
   public:
    Branch get_return_object() noexcept {
      return Branch(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }

    struct Final {
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        promise_type& promise = self.promise();
        SelectState& state = *promise.state_;
        if (state.winner < 0) {
          state.winner = promise.index_;
          if (state.parent_suspended) return state.parent;
        }
        return std::noop_coroutine();
      }
      void await_resume() const noexcept {}
    };
    Final final_suspend() const noexcept { return {}; }

    void return_value(R value) noexcept(std::is_nothrow_move_constructible_v<R>) { value_.emplace(std::move(value)); }
    void unhandled_exception() noexcept { exception_ = std::current_exception(); }

    void bind(SelectState& state, int index) noexcept {
      state_ = &state;
      index_ = index;
    }
    R take() {
      if (exception_) std::rethrow_exception(exception_);
      return std::move(*value_);
    }

   private:
    SelectState* state_ = nullptr;
    int index_ = 0;
    std::optional<R> value_;
    std::exception_ptr exception_;
  };

  explicit Branch(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  Branch(Branch&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Branch& operator=(Branch&&) = delete;
  ~Branch() {
    if (handle_) handle_.destroy();
  }

  std::coroutine_handle<promise_type> handle() const noexcept { return handle_; }

 private:
  std::coroutine_handle<promise_type> handle_;
};

// An awaiter that lives outside the branch (an lvalue argument): when the branch is
// dropped the wait is withdrawn with abandon_wait(), leaving the awaiter ready to be
// awaited again, instead of being destroyed with the frame.
template <class Awaiter>
class InPlace {
 public:
  explicit InPlace(Awaiter& awaiter) noexcept : awaiter_(awaiter) {}
  InPlace(const InPlace&) = delete;
  ~InPlace() {
    if (waiting_) awaiter_.abandon_wait();
  }
  bool await_ready() { return awaiter_.await_ready(); }
  bool await_suspend(std::coroutine_handle<> handle) {
    waiting_ = awaiter_.await_suspend(handle);
    return waiting_;
  }
  decltype(auto) await_resume() {
    waiting_ = false;
    return awaiter_.await_resume();
  }

 private:
  Awaiter& awaiter_;
  bool waiting_ = false;
};

template <class Stored>
decltype(auto) branch_awaitable(Stored& awaitable) {
  if constexpr (std::is_lvalue_reference_v<Stored> &&
                !requires { awaitable.operator co_await(); }) {
    static_assert(requires { awaitable.abandon_wait(); },
                  "this awaiter cannot be used in place by select: pass it as an rvalue");
    return InPlace<std::remove_reference_t<Stored>>(awaitable);
  } else {
    return static_cast<Stored&&>(awaitable);
  }
}

// Owned awaitables (Stored is a value type) live in the branch's frame and go with it; an
// lvalue (Stored is a reference) stays where the caller keeps it.
template <class Stored>
Branch<select_value_t<Stored>> run_branch(Stored awaitable) {
  if constexpr (std::is_void_v<await_result_t<Stored>>) {
    co_await branch_awaitable<Stored>(awaitable);
    co_return std::monostate{};
  } else {
    co_return co_await branch_awaitable<Stored>(awaitable);
  }
}

template <std::size_t N>
struct SelectStart {
  SelectState& state;
  std::array<std::coroutine_handle<>, N> branches;
  std::size_t first;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> parent) noexcept {
    state.parent = parent;
    for (std::size_t k = 0; k < N; ++k) {
      branches[(first + k) % N].resume();
      if (state.winner >= 0) return false;
    }
    state.parent_suspended = true;
    return true;
  }
  void await_resume() const noexcept {}
};

// A select starts its branches only while its task has budget left (detail/budget.hpp),
// yielding first otherwise: a branch that is ready then completes at once, so a spent
// budget never lets a later branch win over an earlier one that is ready.
struct BudgetBeforeStart : YieldNow {
  bool await_ready() const noexcept { return has_budget(); }
};

std::size_t random_branch(std::size_t count) noexcept;

template <class Variant, std::size_t I, class Branches>
Variant take_winner(Branches& branches, int winner) {
  if constexpr (I + 1 < std::tuple_size_v<Branches>) {
    if (winner != static_cast<int>(I)) return take_winner<Variant, I + 1>(branches, winner);
  }
  return Variant(std::in_place_index<I>, std::get<I>(branches).handle().promise().take());
}

// The branches arrive as parameters, which would live as long as the caller keeps this
// task; they move into a local at once, so every branch, with the awaitable it owns, is
// destroyed when the body ends, before the caller resumes.
template <bool IN_ORDER, class... R>
Task<std::variant<R...>> select_impl(Branch<R>... arguments) {
  static_assert(sizeof...(R) > 0, "select needs at least one branch");
  SelectState state;  // declared first: it outlives every branch
  std::tuple<Branch<R>...> branches{std::move(arguments)...};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (std::get<I>(branches).handle().promise().bind(state, static_cast<int>(I)), ...);
  }(std::index_sequence_for<R...>{});
  std::array<std::coroutine_handle<>, sizeof...(R)> handles = std::apply(
      [](auto&... branch) { return std::array<std::coroutine_handle<>, sizeof...(R)>{branch.handle()...}; },
      branches);
  const std::size_t first = IN_ORDER ? 0 : random_branch(sizeof...(R));
  co_await BudgetBeforeStart{};
  co_await SelectStart<sizeof...(R)>{state, handles, first};
  co_return take_winner<std::variant<R...>, 0>(branches, state.winner);
}

// A reference keeps an lvalue in place; a value type owns a moved-in rvalue.
template <class A>
using select_stored_t = std::conditional_t<std::is_lvalue_reference_v<A>, A, std::remove_cvref_t<A>>;

}  // namespace detail

// Without preference: branches start from a random one.
template <class... Awaitables>
auto select(Awaitables&&... awaitables) {
  return detail::select_impl<false>(
      detail::run_branch<detail::select_stored_t<Awaitables>>(std::forward<Awaitables>(awaitables))...);
}

// In order: the first branch listed that is ready wins.
template <class... Awaitables>
auto select_in_order(Awaitables&&... awaitables) {
  return detail::select_impl<true>(
      detail::run_branch<detail::select_stored_t<Awaitables>>(std::forward<Awaitables>(awaitables))...);
}

}  // namespace platform::runtime
