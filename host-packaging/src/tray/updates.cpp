#include "tray/updates.hpp"

namespace vantorel_host::tray {

bool UpdateQueue::push(Update update) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    queue_.push_back(std::move(update));
  }
  ready_.notify_one();
  return true;
}

std::optional<Update> UpdateQueue::next() {
  std::unique_lock guard(lock_);
  ready_.wait(guard, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Update update = std::move(queue_.front());
  queue_.pop_front();
  return update;
}

void UpdateQueue::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace vantorel_host::tray
