#pragma once
// The messages between the tray on the main thread and the host's worker thread, and the
// queue the tray's event loop waits on.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "host_error.hpp"

namespace vantorel_host::tray {

enum class Action : std::uint8_t { Open = 0, Stop = 1, Quit = 2 };

struct Update {
  struct Menu {
    std::string identifier;
  };
  struct ActionFinished {
    std::optional<Error> error;  // none: the action succeeded
  };
  struct WorkerFinished {};
  std::variant<Menu, ActionFinished, WorkerFinished> kind;
};

// The event loop's unbounded queue. A push after the loop has gone is dropped.
class UpdateQueue {
 public:
  bool push(Update update);
  // Waits for the next update; none once closed and drained.
  std::optional<Update> next();
  void close();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Update> queue_;
  bool closed_ = false;
};

// A handle that pushes onto the loop's queue, from any thread.
class UpdateProxy {
 public:
  explicit UpdateProxy(std::shared_ptr<UpdateQueue> queue) : queue_(std::move(queue)) {}
  bool send(Update update) const { return queue_->push(std::move(update)); }

 private:
  std::shared_ptr<UpdateQueue> queue_;
};

}  // namespace vantorel_host::tray
