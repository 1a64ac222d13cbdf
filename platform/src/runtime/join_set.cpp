#include "platform/runtime/join_set.hpp"

namespace platform::runtime::detail {

void JoinSetCore::on_join_ready(std::uint64_t id) noexcept {
  std::lock_guard lock(mutex_);
  ready_.push_back(id);
  notify_all(waiters_);
}

std::optional<std::uint64_t> JoinSetCore::pop_ready() noexcept {
  std::lock_guard lock(mutex_);
  if (ready_.empty()) return std::nullopt;
  const std::uint64_t id = ready_.front();
  ready_.pop_front();
  return id;
}

bool JoinSetCore::register_waiter(Waiter& waiter, std::coroutine_handle<> handle) noexcept {
  std::lock_guard lock(mutex_);
  if (!ready_.empty()) return false;
  waiter.enqueue(waiters_, handle);
  return true;
}

void JoinSetCore::withdraw_waiter(Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  waiter.withdraw();
}

}  // namespace platform::runtime::detail
