/*
 * Holds datagrams in a heap until their due time, then hands them to the wrapped socket. push()
 * adds under the mutex and wakes run(), which collects what is due through take_due() and sends it
 * with the lock released. With nothing due, run() sleeps until the earliest due time or the next
 * push.
 */
#include "quic_impair/delay_line.hpp"

#include <algorithm>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace quic_impair {

bool DelayLine::push(Instant due, HeldDatagram datagram) {
  {
    std::lock_guard lock(mutex_);
    if (heap_.size() >= MAX_HELD) return false;
    heap_.push_back(Entry{due, sequence_++, std::move(datagram)});
    std::push_heap(heap_.begin(), heap_.end());
  }
  pushed_.notify_one();
  return true;
}

std::size_t DelayLine::held() const {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

std::optional<Instant> DelayLine::take_due(Instant now, std::vector<HeldDatagram>& due) {
  std::lock_guard lock(mutex_);
  // The heap's front is the earliest due. Entries due exactly at `now` are taken too, so waking
  // right on time makes progress.
  while (!heap_.empty() && heap_.front().due <= now) {
    std::pop_heap(heap_.begin(), heap_.end());
    due.push_back(std::move(heap_.back().datagram));
    heap_.pop_back();
  }
  if (heap_.empty()) return std::nullopt;
  return heap_.front().due;
}

platform::runtime::Task<void> DelayLine::run() {
  auto poller = out_->create_io_poller();
  std::vector<HeldDatagram> due;
  for (;;) {
    // Registered before looking, so a push after the look still wakes us.
    platform::runtime::Notified pushed = pushed_.notified();
    pushed.enable();
    due.clear();
    const auto next = take_due(platform::runtime::now(), due);
    for (const HeldDatagram& datagram : due) {
      const veltra::udp::Transmit transmit{datagram.destination, datagram.ecn, datagram.bytes, std::nullopt,
                                           datagram.src_ip};
      auto sent = out_->try_send(transmit);
      if (!sent && sent.error() == std::errc::resource_unavailable_try_again) {
        // Only would-block earns a retry, and just one; a datagram that still fails is dropped.
        if (co_await poller->poll_writable()) sent = out_->try_send(transmit);
      }
    }
    // Sending takes time, so look again before sleeping: `next` may have passed.
    if (!due.empty()) continue;
    if (next) {
      co_await platform::runtime::select(platform::runtime::sleep_until(*next), pushed);
    } else {
      co_await pushed;
    }
  }
}

}  // namespace quic_impair
