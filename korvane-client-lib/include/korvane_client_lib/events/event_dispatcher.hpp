#pragma once
// The event dispatcher: one queue of one-shot callbacks and one worker task that runs them
// one at a time, in queue order, on the runtime's blocking pool. Application callbacks may
// hold 4,096 places in it and log lines 1,024 more of their own, so that a burst of lines
// (a relay can cause thousands) never takes the room of an application event. Queuing
// never waits: a callback whose share is full, or a closed queue, drops it and counts it.
//
//   auto dispatcher = EventDispatcher::spawn(runtime.handle());
//   dispatcher.dispatch([listener] { listener->status(status); });
//   dispatcher.dispatch_log_line([listener] { listener->log("line"); });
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
inline constexpr std::size_t LOG_LINE_QUEUE_CAPACITY = 1'024;

using Callback = std::move_only_function<void()>;

struct CallbackCounters {
  std::atomic<std::uint64_t> dropped{0};            // refused: their share full, or the queue closed
  std::atomic<std::uint64_t> failed{0};             // threw, or was cancelled before it ran
  std::atomic<std::uint64_t> log_lines_dropped{0};  // the log lines among `dropped`
};

namespace event_dispatcher_detail {
// A queued callback and the share whose place it holds.
struct Queued {
  Callback callback;
  bool log_line = false;
};
struct Shared;
}  // namespace event_dispatcher_detail

class EventDispatcher {
 public:
  // Starts the worker on `runtime`.
  static EventDispatcher spawn(const platform::runtime::Handle& runtime);

  // Queues the callback without waiting; false (the callback dropped unrun) when 4,096
  // application callbacks are queued or the worker is gone.
  bool dispatch(Callback callback) const;
  // The same for a callback that hands the listener a log line, in the lines' own share.
  bool dispatch_log_line(Callback callback) const;

  // Runs `question` through the queue and yields its answer; false at once when the
  // dispatch is refused, and false when the question ends without answering. Sets no
  // deadline of its own.
  platform::runtime::Task<bool> ask(std::move_only_function<bool()> question) const;

  const CallbackCounters& counters() const;

 private:
  EventDispatcher(platform::runtime::mpsc::Sender<event_dispatcher_detail::Queued> queue,
                  std::shared_ptr<event_dispatcher_detail::Shared> shared);
  bool enqueue(Callback callback, bool log_line) const;

  platform::runtime::mpsc::Sender<event_dispatcher_detail::Queued> queue_;
  std::shared_ptr<event_dispatcher_detail::Shared> shared_;
};

}  // namespace korvane_client_lib::events
