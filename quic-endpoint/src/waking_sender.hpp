#pragma once
// The sending end of an unbounded channel between an endpoint driver and a connection
// driver. Every send wakes the receiving driver, and so does the sender's drop, so that a
// driver sees its channel close without waiting on the channel itself.

#include <optional>
#include <utility>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"

namespace veltra::waking_sender {

template <class T>
class WakingSender {
 public:
  WakingSender(platform::runtime::mpsc::UnboundedSender<T> sender, platform::runtime::Notify wake)
      : sender_(std::move(sender)), wake_(std::move(wake)) {}
  WakingSender(const WakingSender&) = default;
  WakingSender(WakingSender&& other) noexcept
      : sender_(std::exchange(other.sender_, std::nullopt)), wake_(other.wake_) {}
  WakingSender& operator=(const WakingSender&) = delete;
  WakingSender& operator=(WakingSender&&) = delete;
  ~WakingSender() {
    if (!sender_) return;
    sender_.reset();
    wake_.notify_one();
  }

  // False when the receiving end is gone.
  bool send(T value) const {
    if (!send_without_wake(std::move(value))) return false;
    wake_.notify_one();
    return true;
  }
  // For a batch: the caller wakes the receiver once after its last send.
  bool send_without_wake(T value) const { return sender_->send(std::move(value)).has_value(); }
  void wake() const { wake_.notify_one(); }

 private:
  std::optional<platform::runtime::mpsc::UnboundedSender<T>> sender_;
  platform::runtime::Notify wake_;
};

}  // namespace veltra::waking_sender
