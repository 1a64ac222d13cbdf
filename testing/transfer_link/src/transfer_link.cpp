/*
 * Simulates a network in memory between identities that attach a frame channel. A send waits its
 * turn on the paced path, passes the filter, and then takes random draws for loss, reordering and
 * duplication before its frame is filed in a map ordered by arrival time. One background task
 * takes due frames from that map and hands them to the receivers' channels. Senders and that task
 * share the maps, counters and generator under one mutex, and a notification wakes the task when a
 * frame is filed.
 */
#include "transfer_link/transfer_link.hpp"

#include <algorithm>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace transfer_link {

namespace runtime = platform::runtime;
using korvane_client_lib::file_transfer::InboundFrame;

std::shared_ptr<TransferLink> TransferLink::create(LinkOptions options) {
  return std::make_shared<TransferLink>(options);
}

TransferLink::TransferLink(LinkOptions options) : options_(options), random_(options.seed), loss_(options.loss) {}

void TransferLink::attach(std::string identity, runtime::mpsc::Sender<InboundFrame> inbound) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // Attaching an identity again replaces its channel. Frames already in flight go to the new
    // one, because the receiver is looked up on arrival.
    inbound_.insert_or_assign(std::move(identity), std::move(inbound));
    // The exchange yields false just once, so later attaches do not start a second delivery task.
    start = !std::exchange(delivering_, true);
  }
  if (start) runtime::spawn(deliver(shared_from_this())).detach();
}

void TransferLink::set_filter(FrameFilter filter) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
}

void TransferLink::set_loss(double loss) {
  std::lock_guard lock(mutex_);
  loss_ = loss;
}

LinkCounters TransferLink::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::optional<std::uint64_t> TransferLink::assigned_upload_rate(std::string_view) const { return options_.upload_rate; }

runtime::Task<std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>> TransferLink::send_live_session(
    std::string own, std::string peer, std::vector<std::uint8_t> payload) {
  Instant left;
  FrameFilter filter;
  {
    std::lock_guard lock(mutex_);
    if (!inbound_.contains(peer)) co_return std::unexpected(korvane_client_lib::file_transfer::NetworkSendError::send("no live session with " + peer));
    ++counters_.sent;
    const Instant now = runtime::now();
    // Keyed by sender and receiver, so the two directions between a pair are paced apart.
    Instant& free_at = free_at_[{own, peer}];
    left = std::max(now, free_at);
    // The 128-bit product keeps size times 1'000'000'000 from overflowing. 1,250 bytes at
    // 1,000,000 bytes per second add 1,250,000 ticks; a rate of 0 adds nothing.
    if (options_.rate_bytes_per_second > 0) {
      left += Duration(static_cast<Duration::rep>(static_cast<unsigned __int128>(payload.size()) * 1'000'000'000u /
                                                  options_.rate_bytes_per_second));
    }
    // Reserved before the sleep, so a concurrent send on the same path queues behind this frame.
    free_at = left;
    filter = filter_;
  }
  if (left > runtime::now()) co_await runtime::sleep_until(left);
  // Runs on a copy with the mutex released, so a filter may call the link's own methods. A frame
  // it drops still reports success and is not counted as lost.
  if (filter) {
    auto kept = filter(own, peer, std::move(payload));
    if (!kept) co_return std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>();
    payload = std::move(*kept);
  }
  std::lock_guard lock(mutex_);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  // Draws lie in [0, 1), so a loss of 0 drops nothing and a loss of 1 drops every frame.
  if (draw(random_) < loss_) {
    ++counters_.lost;
    co_return std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>();
  }
  Instant arrives = left + options_.one_way_delay;
  if (draw(random_) < options_.reorder) {
    ++counters_.reordered;
    arrives += options_.reorder_delay;
  }
  if (draw(random_) < options_.duplicate) {
    ++counters_.duplicated;
    // Scheduled before the original because this call copies the strings and payload that the next
    // one moves away.
    schedule(arrives + std::chrono::microseconds(1), Arrival{own, peer, payload});
  }
  schedule(arrives, Arrival{std::move(own), std::move(peer), std::move(payload)});
  co_return std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>();
}

void TransferLink::schedule(Instant at, Arrival arrival) {
  // The caller holds the mutex. The sequence number keeps frames due at the same instant distinct
  // and in filing order.
  arrivals_.emplace(std::pair(at, ++sequence_), std::move(arrival));
  arrival_added_.notify_waiters();
}

runtime::Task<void> TransferLink::deliver(std::shared_ptr<TransferLink> link) {
  for (;;) {
    // Taken before the map is read, so that a frame filed between that check and the wait below
    // still ends the wait.
    runtime::Notified added = link->arrival_added_.notified();
    std::optional<Instant> next;
    {
      std::lock_guard lock(link->mutex_);
      const Instant now = runtime::now();
      while (!link->arrivals_.empty() && link->arrivals_.begin()->first.first <= now) {
        auto node = link->arrivals_.extract(link->arrivals_.begin());
        Arrival& arrival = node.mapped();
        const auto inbound = link->inbound_.find(arrival.to);
        // Read before the bytes are moved into the frame.
        const std::size_t length = arrival.bytes.size();
        if (inbound != link->inbound_.end() &&
            inbound->second.try_send(InboundFrame{std::move(arrival.from), std::move(arrival.bytes)})) {
          ++link->counters_.delivered;
          link->counters_.bytes_delivered += length;
        } else {
          // Counts a receiver that is not attached as well as a channel that refuses the frame.
          ++link->counters_.overflowed;
        }
      }
      if (!link->arrivals_.empty()) next = link->arrivals_.begin()->first.first;
    }
    if (next) {
      co_await runtime::select(std::move(added), runtime::sleep_until(*next));
    } else {
      co_await std::move(added);
    }
  }
}

}  // namespace transfer_link
