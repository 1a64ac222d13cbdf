#pragma once
// The event dispatcher: one bounded queue of 4,096 one-shot callbacks and one worker task
// that runs them one at a time, in queue order, on the runtime's blocking pool. Queuing
// never waits: a full or closed queue drops the callback and counts it.
//
//   auto dispatcher = EventDispatcher::spawn(runtime.handle());
//   dispatcher.dispatch([listener] { listener->log("line"); });
//   bool kept = co_await dispatcher.ask([listener, chat] { return listener->inbound_chat(chat); });
//
// Copies are the same dispatcher; the worker ends once every copy is gone and the callbacks
// already queued have run.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::events {

inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 4'096;

using Callback = std::move_only_function<void()>;

struct CallbackCounters {
  std::atomic<std::uint64_t> dropped{0};  // refused: queue full or closed
  std::atomic<std::uint64_t> failed{0};   // threw, or was cancelled before it ran
};

class EventDispatcher {
 public:
  // Starts the worker on `runtime`.
  static EventDispatcher spawn(const platform::runtime::Handle& runtime);

  // Queues the callback without waiting; false (the callback dropped unrun) when the queue
  // is full or its worker is gone.
  bool dispatch(Callback callback) const;

  // Runs `question` through the queue and yields its answer; false at once when the
  // dispatch is refused, and false when the question ends without answering. Sets no
  // deadline of its own.
  platform::runtime::Task<bool> ask(std::move_only_function<bool()> question) const;

  const CallbackCounters& counters() const { return *counters_; }

 private:
  EventDispatcher(platform::runtime::mpsc::Sender<Callback> queue, std::shared_ptr<CallbackCounters> counters)
      : queue_(std::move(queue)), counters_(std::move(counters)) {}

  platform::runtime::mpsc::Sender<Callback> queue_;
  std::shared_ptr<CallbackCounters> counters_;
};

}  // namespace korvane_client_lib::events
