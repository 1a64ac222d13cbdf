// The outbound queue's handle: creation, admission, close, the selection pass that builds
// one batch, retirement of a batch, and the senders' wait for the next batch.

#include "service/sender/queue.hpp"

#include <limits>

#include "platform/log.hpp"
#include "platform/runtime/select.hpp"

namespace mesh_vpn::service::sender {

namespace queue_detail {

constexpr std::string_view QUEUE_TARGET = "mesh_vpn::service::sender::queue";

void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  // Comparing with the maximum minus the amount detects the overflow before the addition could
  // wrap.
  counter = counter > std::numeric_limits<std::uint64_t>::max() - amount ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + amount;
}

void report_drops(const std::shared_ptr<telemetry::Telemetry>& telemetry, std::uint64_t count) {
  if (!telemetry) return;
  for (std::uint64_t i = 0; i < count; ++i) telemetry->record_drop();
}

}  // namespace queue_detail

VpnResult<std::shared_ptr<OutboundQueue>> OutboundQueue::create(std::uint16_t mtu, const platform::Clock& clock,
                                                                relay_lib::metrics::RelayMetrics& metrics) {
  if (mtu == 0) return std::unexpected(VpnError::config("VPN queue MTU byte bound is invalid"));
  // The queue must be owned by a shared pointer because select and next_batch call
  // shared_from_this. The Private tag keeps outside code from naming the constructor's first
  // argument, which leads it to this function.
  return std::make_shared<OutboundQueue>(Private{}, mtu, clock, metrics);
}

// The clock and metrics are held by reference and must outlive the queue, including the time that
// a batch in flight keeps it alive.
OutboundQueue::OutboundQueue(Private, std::uint16_t mtu, const platform::Clock& clock,
                             relay_lib::metrics::RelayMetrics& metrics)
    : clock_(clock), metrics_(metrics), state_(std::make_unique<QueueState>(mtu)) {}

// Each live batch shares ownership of the queue, so none is outstanding here. Packets dropped by
// this close appear in the logged snapshot but are not reported to telemetry.
OutboundQueue::~OutboundQueue() {
  QueueSnapshot snapshot;
  {
    std::lock_guard guard(lock_);
    state_->close();
    snapshot = state_->snapshot();
  }
  const std::string text = snapshot.to_string();
  VLOG_INFO(queue_detail::QUEUE_TARGET, "VPN outbound queue stopped", {"queue", text});
}

std::uint64_t OutboundQueue::enqueue(OutboundPacket packet) {
  const unsigned cls = packet.dns ? 1 : 0;
  std::lock_guard guard(lock_);
  bool wake = false;
  const std::uint64_t dropped = state_->enqueue(std::move(packet), wake);
  // One packet can satisfy one sender, so a single waiter of its class is woken, and only when the
  // state asks for it.
  if (wake) notifiers_[cls].notify_one();
  return dropped;
}

void OutboundQueue::close(const std::shared_ptr<telemetry::Telemetry>& telemetry) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard guard(lock_);
    dropped = state_->close();
  }
  queue_detail::report_drops(telemetry, dropped);
  // The state is already closed when the senders wake, so their next select returns nothing and
  // they see is_closed and finish.
  for (const auto& notifier : notifiers_) notifier.notify_waiters();
}

QueueSnapshot OutboundQueue::snapshot() const {
  std::lock_guard guard(lock_);
  return state_->snapshot();
}

bool OutboundQueue::is_closed() const {
  std::lock_guard guard(lock_);
  return state_->closed();
}

void OutboundQueue::inspect(const std::function<void(const QueueState&)>& visit) const {
  std::lock_guard guard(lock_);
  visit(*state_);
}

// Builds a batch under a single hold of the lock, taking at most one packet per served bucket
// turn, then charges the target and the class for it. Telemetry and metrics are updated after the
// lock is released.
std::optional<SelectedBatch> OutboundQueue::select(unsigned cls, std::shared_ptr<telemetry::Telemetry> telemetry) {
  std::optional<SelectedBatch> batch;
  std::uint64_t codel_dropped = 0;
  {
    std::lock_guard guard(lock_);
    QueueState& state = *state_;
    const std::uint64_t busy = state.busy_count_[cls];
    // A batch of 20 in flight leaves 19 beyond its first, so the next may hold min(32, 33 - 19) =
    // 14. At 32 beyond the first the limit is 1, and above that nothing is selected.
    const std::uint64_t beyond_first = state.in_flight_[cls] - busy;
    if (busy >= MAX_BATCHES_PER_CLASS || beyond_first > BATCH_PACKET_LIMIT || state.closed_) return std::nullopt;
    // Packets beyond the first of each batch in flight shrink the next batch, down to one.
    const std::size_t limit = std::min<std::size_t>(BATCH_PACKET_LIMIT, BATCH_PACKET_LIMIT + 1 - beyond_first);
    // One time serves the whole pass, so its packets are judged against the same instant.
    const platform::Instant now = clock_.now();
    const std::uint64_t codel_before = state.counters_.codel_drops;

    bool stop = false;
    while (!stop && !(batch && batch->count_ == limit)) {
      const Index at = state.serve(cls);
      if (at == NO_INDEX) break;
      codel::TurnMarkers markers;
      // Stays with this bucket while packets are dropped, so the markers reach the packet behind
      // each drop. It ends when a packet is taken, the bucket runs empty or selection stops.
      for (;;) {
        Bucket& bucket = state.buckets_[at];
        OutboundPacket& head = *state.slots_[bucket.head].packet;
        const std::uint64_t length = head.data.size();
        // The first packet sets the target and authorization that later ones must match. Presence
        // is compared before the handles, so the batch's handle is dereferenced only when both
        // exist.
        const bool fits =
            !batch || (same_target(head.target, batch->target_) &&
                       head.authorization.has_value() == batch->authorization_.has_value() &&
                       (!head.authorization || head.authorization->same_authorization(*batch->authorization_)) &&
                       batch->bytes_ + length <= BATCH_BYTE_LIMIT);
        const codel::HeadPacket offered{.enqueued_at = head.enqueued_at,
                                        .length = length,
                                        .ecn_capable = codel::ecn_capable(head.data)};
        const codel::Verdict verdict = codel::decide(bucket.codel, markers, offered, fits, now,
                                                     state.counters_.queued_bytes, state.mtu_);
        if (verdict == codel::Verdict::Stop) {
          // The whole pass ends here instead of trying another bucket, and the head waits for a
          // later batch.
          stop = true;
          break;
        }
        if (verdict == codel::Verdict::Drop) {
          auto [slot, dropped] = state.remove_head(at);
          // A dropped packet returns its slot at once, whereas a selected one keeps its slot until
          // retire.
          state.free_slot(slot);
          queue_detail::add_saturating(state.counters_.codel_drops, 1);
          if (state.buckets_[at].packets == 0) break;
          continue;
        }
        if (verdict == codel::Verdict::Mark) {
          // The mark must be written while the packet is still in its slot, since select_head
          // moves it out and head may not be used afterwards.
          codel::mark_congestion_experienced(head.data);
          queue_detail::add_saturating(state.counters_.ecn_marks, 1);
        }
        auto [slot, packet] = state.select_head(at, now);
        if (!batch) {
          batch.emplace(SelectedBatch());
          batch->target_ = packet.target;
          batch->authorization_ = std::move(packet.authorization);
          batch->oldest_ = packet.enqueued_at;
          batch->selected_at_ = now;
          batch->class_ = cls;
          // Holding the queue keeps it alive for the batch and is also what makes the batch's
          // destructor retire it.
          batch->queue_ = shared_from_this();
          batch->telemetry_ = telemetry;
        }
        batch->slots_[batch->count_] = slot;
        batch->bytes_ += packet.data.size();
        batch->oldest_ = std::min(batch->oldest_, packet.enqueued_at);
        batch->packets_[batch->count_++] = std::move(packet.data);
        break;
      }
    }
    if (batch) {
      const Index entry = state.targets_.find_or_insert(batch->target_);
      // The target becomes busy only after the pass, so several buckets of the same target can
      // contribute to this one batch.
      state.targets_[entry].busy[cls] = true;
      ++state.busy_count_[cls];
      batch->target_entry_ = entry;
      state.in_flight_[cls] += batch->count_;
      queue_detail::add_saturating(state.counters_.batches, 1);
    }
    // The lock has been held since codel_before was read, so the difference covers this pass
    // alone.
    codel_dropped = state.counters_.codel_drops - codel_before;
  }
  queue_detail::report_drops(telemetry, codel_dropped);
  if (batch) {
    metrics_.complete_send_phase_since(relay_lib::metrics::SendPhaseScope::ReservedLiveSession,
                                       relay_lib::metrics::SendPhase::SelectedQueueOldest, batch->oldest_);
  }
  return batch;
}

// Undoes the charges that select made, using the batch's slots, count and bytes, which must
// therefore be unchanged since selection. Runs when a batch is destroyed or overwritten.
void OutboundQueue::retire(SelectedBatch& batch) {
  const unsigned cls = batch.class_;
  {
    std::lock_guard guard(lock_);
    QueueState& state = *state_;
    const platform::Instant now = clock_.now();
    for (std::size_t i = 0; i < batch.count_; ++i) state.free_slot(batch.slots_[i]);
    state.counters_.selected_packets -= batch.count_;
    state.counters_.selected_bytes -= batch.bytes_;
    state.in_flight_[cls] -= batch.count_;
    TargetEntry& target = state.targets_[batch.target_entry_];
    target.busy[cls] = false;
    --state.busy_count_[cls];
    // The target must stop being busy before its buckets return to the served lists, and its entry
    // may be released only after restore has used it.
    state.restore(batch.target_entry_, cls);
    state.targets_.release_if_unused(batch.target_entry_);
    state.counters_.selected_residence.record(now - batch.selected_at_);
    state.counters_.offer_to_completion.record(now - batch.oldest_);
    // A batch that was not marked sent counts as dropped, whatever the reason it was given up.
    if (!batch.sent_) queue_detail::add_saturating(state.counters_.selected_drops, batch.count_);
    // Retiring may unblock packets that a sender already found unavailable. Without this wake-up
    // they could wait until another packet arrives.
    if (state.class_packets_[cls] > 0 && !state.closed_) {
      queue_detail::add_saturating(state.counters_.notifications, 1);
      notifiers_[cls].notify_one();
    }
  }
  if (!batch.sent_) queue_detail::report_drops(batch.telemetry_, batch.count_);
}

platform::runtime::Task<std::optional<SelectedBatch>> OutboundQueue::next_batch(
    unsigned cls, std::shared_ptr<telemetry::Telemetry> telemetry, platform::runtime::CancellationToken cancellation) {
  // The coroutine receives its own shared pointer, so the queue stays alive while a sender is
  // suspended.
  return wait_for_batch(shared_from_this(), cls, std::move(telemetry), std::move(cancellation));
}

platform::runtime::Task<std::optional<SelectedBatch>> OutboundQueue::wait_for_batch(
    std::shared_ptr<OutboundQueue> queue, unsigned cls, std::shared_ptr<telemetry::Telemetry> telemetry,
    platform::runtime::CancellationToken cancellation) {
  for (;;) {
    // Registered before the queue is looked at, so a wake-up in between is kept.
    platform::runtime::Notified woken = queue->notifiers_[cls].notified();
    woken.enable();
    // Checked before selecting, so a cancelled sender closes the queue rather than taking another
    // batch.
    if (cancellation.is_cancelled()) {
      queue->close(telemetry);
      co_return std::nullopt;
    }
    std::optional<SelectedBatch> batch = queue->select(cls, telemetry);
    if (batch) co_return std::move(batch);
    if (queue->is_closed()) co_return std::nullopt;
    auto cancelled = cancellation.cancelled();
    // A wake-up is only a hint, since another sender may have taken the packets. The loop then
    // registers again and repeats the selection.
    const auto first = co_await platform::runtime::select_in_order(std::move(cancelled), std::move(woken));
    if (first.index() == 0) {
      queue->close(telemetry);
      co_return std::nullopt;
    }
  }
}

// Moving queue_ leaves the source's pointer null, so its destructor does not retire the same batch
// a second time.
SelectedBatch::SelectedBatch(SelectedBatch&& other) noexcept
    : packets_(std::move(other.packets_)),
      slots_(other.slots_),
      count_(other.count_),
      target_(std::move(other.target_)),
      target_entry_(other.target_entry_),
      authorization_(std::move(other.authorization_)),
      oldest_(other.oldest_),
      selected_at_(other.selected_at_),
      queue_(std::move(other.queue_)),
      telemetry_(std::move(other.telemetry_)),
      class_(other.class_),
      bytes_(other.bytes_),
      sent_(other.sent_) {}

SelectedBatch& SelectedBatch::operator=(SelectedBatch&& other) noexcept {
  // Without this check a self-assignment would retire a batch that is still in use.
  if (this == &other) return *this;
  // Retirement reads the old slots, count and bytes, so it has to come before they are
  // overwritten.
  if (queue_) queue_->retire(*this);
  packets_ = std::move(other.packets_);
  slots_ = other.slots_;
  count_ = other.count_;
  target_ = std::move(other.target_);
  target_entry_ = other.target_entry_;
  authorization_ = std::move(other.authorization_);
  oldest_ = other.oldest_;
  selected_at_ = other.selected_at_;
  queue_ = std::move(other.queue_);
  telemetry_ = std::move(other.telemetry_);
  class_ = other.class_;
  bytes_ = other.bytes_;
  sent_ = other.sent_;
  return *this;
}

SelectedBatch::~SelectedBatch() {
  if (queue_) queue_->retire(*this);
}

void SelectedBatch::release_packets() {
  // Swapping with an empty vector gives the memory back, which clear would not. The count and byte
  // total stay as they were so that retire subtracts what select added.
  for (std::size_t i = 0; i < count_; ++i) std::vector<std::uint8_t>().swap(packets_[i]);
}

}  // namespace mesh_vpn::service::sender
