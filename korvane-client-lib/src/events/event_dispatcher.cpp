#include "korvane_client_lib/events/event_dispatcher.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/oneshot.hpp"

namespace korvane_client_lib::events {

namespace event_dispatcher_detail {

namespace runtime = platform::runtime;

// The counters, and how many places of each share the queue holds. The queue's own
// capacity is the sum of the shares, so a callback that got a place in its share is only
// refused by a closed queue.
struct Shared {
  CallbackCounters counters;
  std::atomic<std::size_t> queued_events{0};
  std::atomic<std::size_t> queued_lines{0};

  std::atomic<std::size_t>& queued(bool log_line) { return log_line ? queued_lines : queued_events; }
};

// The one consumer: each callback runs on the blocking pool and is awaited before the next
// is taken, so callbacks never overlap. A callback frees its place when it is taken, as a
// plain bounded queue would.
runtime::Task<void> run_worker(runtime::mpsc::Receiver<Queued> queue, std::shared_ptr<Shared> shared) {
  for (;;) {
    std::optional<Queued> queued = co_await queue.recv();
    if (!queued) co_return;
    shared->queued(queued->log_line).fetch_sub(1, std::memory_order_acq_rel);
    auto outcome = co_await runtime::spawn_blocking(std::move(queued->callback));
    if (!outcome) shared->counters.failed.fetch_add(1, std::memory_order_relaxed);
  }
}

// Takes a place in the share unless it is full.
bool take_place(std::atomic<std::size_t>& queued, std::size_t share) {
  std::size_t held = queued.load(std::memory_order_acquire);
  do {
    if (held >= share) return false;
  } while (!queued.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
  return true;
}

runtime::Task<bool> await_answer(runtime::oneshot::Receiver<bool> answer) {
  auto received = co_await answer;
  co_return received.value_or(false);
}

runtime::Task<bool> refused() { co_return false; }

}  // namespace event_dispatcher_detail

EventDispatcher::EventDispatcher(platform::runtime::mpsc::Sender<event_dispatcher_detail::Queued> queue,
                                 std::shared_ptr<event_dispatcher_detail::Shared> shared)
    : queue_(std::move(queue)), shared_(std::move(shared)) {}

EventDispatcher EventDispatcher::spawn(const platform::runtime::Handle& runtime) {
  using event_dispatcher_detail::Queued;
  auto [sender, receiver] = platform::runtime::mpsc::channel<Queued>(EVENT_QUEUE_CAPACITY + LOG_LINE_QUEUE_CAPACITY);
  auto shared = std::make_shared<event_dispatcher_detail::Shared>();
  runtime.spawn(event_dispatcher_detail::run_worker(std::move(receiver), shared)).detach();
  return EventDispatcher(std::move(sender), std::move(shared));
}

const CallbackCounters& EventDispatcher::counters() const { return shared_->counters; }

bool EventDispatcher::enqueue(Callback callback, bool log_line) const {
  auto& queued = shared_->queued(log_line);
  if (event_dispatcher_detail::take_place(queued, log_line ? LOG_LINE_QUEUE_CAPACITY : EVENT_QUEUE_CAPACITY)) {
    event_dispatcher_detail::Queued item{std::move(callback), log_line};
    if (queue_.try_send(std::move(item))) return true;
    queued.fetch_sub(1, std::memory_order_acq_rel);
  }
  shared_->counters.dropped.fetch_add(1, std::memory_order_relaxed);
  if (log_line) shared_->counters.log_lines_dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool EventDispatcher::dispatch(Callback callback) const { return enqueue(std::move(callback), false); }

bool EventDispatcher::dispatch_log_line(Callback callback) const { return enqueue(std::move(callback), true); }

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
