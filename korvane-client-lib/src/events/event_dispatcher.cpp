#include "korvane_client_lib/events/event_dispatcher.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/oneshot.hpp"

namespace korvane_client_lib::events {

namespace event_dispatcher_detail {

namespace runtime = platform::runtime;

// The one consumer: each callback runs on the blocking pool and is awaited before the next
// is taken, so callbacks never overlap.
runtime::Task<void> run_worker(runtime::mpsc::Receiver<Callback> queue, std::shared_ptr<CallbackCounters> counters) {
  for (;;) {
    std::optional<Callback> callback = co_await queue.recv();
    if (!callback) co_return;
    auto outcome = co_await runtime::spawn_blocking(std::move(*callback));
    if (!outcome) counters->failed.fetch_add(1, std::memory_order_relaxed);
  }
}

runtime::Task<bool> await_answer(runtime::oneshot::Receiver<bool> answer) {
  auto received = co_await answer;
  co_return received.value_or(false);
}

runtime::Task<bool> refused() { co_return false; }

}  // namespace event_dispatcher_detail

EventDispatcher EventDispatcher::spawn(const platform::runtime::Handle& runtime) {
  auto [sender, receiver] = platform::runtime::mpsc::channel<Callback>(EVENT_QUEUE_CAPACITY);
  auto counters = std::make_shared<CallbackCounters>();
  runtime.spawn(event_dispatcher_detail::run_worker(std::move(receiver), counters)).detach();
  return EventDispatcher(std::move(sender), std::move(counters));
}

bool EventDispatcher::dispatch(Callback callback) const {
  if (queue_.try_send(std::move(callback))) return true;
  counters_->dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

platform::runtime::Task<bool> EventDispatcher::ask(std::move_only_function<bool()> question) const {
  auto [answer_sender, answer] = platform::runtime::oneshot::channel<bool>();
  const bool queued = dispatch([sender = std::move(answer_sender), question = std::move(question)]() mutable {
    const bool value = question();
    (void)std::move(sender).send(value);
  });
  if (!queued) return event_dispatcher_detail::refused();
  return event_dispatcher_detail::await_answer(std::move(answer));
}

}  // namespace korvane_client_lib::events
