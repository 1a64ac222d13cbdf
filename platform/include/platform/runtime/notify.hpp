#pragma once
// Notify: wakes tasks without passing data. Copies of a Notify are the same notifier.
//
// notify_one() wakes the longest-waiting task; with no task waiting it stores one permit
// (never more), which the next wait takes at once. notify_waiters() wakes every wait
// registered at that moment and stores nothing.
//
// A wait counts as registered for notify_waiters() from the moment notified() creates it,
// and for notify_one() once it is awaited or enable()d. So the pattern
//
//   Notified changed = notify.notified();
//   changed.enable();                      // register ...
//   if (condition_holds()) co_return;      // ... then check ...
//   co_await changed;                      // ... then wait: no wake-up is missed
//
// is free of lost wake-ups with either kind of notification. A notify_one() notification
// (or stored permit) that a wait took but never completed with, because the wait was
// dropped, lost a select or was never awaited, passes on to the next waiter when the
// Notified is destroyed, or is stored again as the permit.
//
// A Notified may be moved at any time, also after enable() (e.g. into a timeout or a
// select): the registration and any notification it holds move with it. Only while a
// task is suspended on it may it not be moved.

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"

namespace platform::runtime {

namespace detail {
class NotifyState;
}

class [[nodiscard]] Notified;

class Notify {
 public:
  Notify();

  void notify_one() const noexcept;
  void notify_waiters() const noexcept;
  Notified notified() const noexcept;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

class Notified {
 public:
  Notified(std::shared_ptr<detail::NotifyState> state, std::uint64_t generation) noexcept
      : state_(std::move(state)), generation_(generation) {}
  Notified(Notified&& other) noexcept;
  Notified& operator=(Notified&&) = delete;
  ~Notified();

  // Registers the wait now, before the caller checks its condition.
  void enable() noexcept;

  bool await_ready() const noexcept { return done_; }
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  void await_resume() noexcept;
  // Stops waiting but stays registered, as after enable(); a notification that already
  // arrived is kept (for select on an lvalue), and passed on if it is never awaited.
  void abandon_wait() noexcept;

  struct NotifyWaiter : detail::Waiter {
    bool by_one = false;  // chosen by notify_one(): passed on if dropped unconsumed
  };

 private:
  // Under the state's lock: takes a notification that already happened, or registers.
  bool register_locked(std::coroutine_handle<> handle) noexcept;

  std::shared_ptr<detail::NotifyState> state_;
  std::uint64_t generation_;
  NotifyWaiter waiter_;
  bool done_ = false;
  // Holds a notify_one() notification or permit outside the list that nobody has
  // awaited yet: the destructor passes it on.
  bool holds_one_ = false;
};

}  // namespace platform::runtime
