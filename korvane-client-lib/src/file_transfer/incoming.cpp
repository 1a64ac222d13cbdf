/*
 * Moves a received transfer through Offered, Receiving, Finalizing and Verified, driven by
 * messages, sink events and a retransmit timer. A chunk goes from on_chunk through the reorder
 * buffer into pending_writes_, and flush_writes passes it to the sink as room appears; Written
 * events start the next flush. Replies are queued on the Core, while the returned Step tells the
 * caller what changed. try_finalize runs again whenever one of its conditions may have become
 * true, so the last chunk, Finish and room in the sink can come in any order.
 */
#include "file_transfer/incoming.hpp"

#include <algorithm>
#include <limits>

namespace korvane_client_lib::file_transfer {

namespace incoming_detail {

Deadline retransmit_of(const TransferId& id) { return {DeadlineKind::Retransmit, id}; }
Deadline ack_delay_of(const TransferId& id) { return {DeadlineKind::AckDelay, id}; }
Deadline timeout_of(const TransferId& id) { return {DeadlineKind::Timeout, id}; }

// The sum is formed in 32 bits and then capped: 65530 + 8 gives 65535. Callers here add at most
// 64, so it cannot wrap.
std::uint16_t saturating_add(std::uint16_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace incoming_detail

// Slot 0 stands for `next`, so the caller must advance `next` by one for each InOrder result and
// each chunk taken from the front. With next 10, chunk 13 goes to slot 3; once chunk 10 arrives
// and next is 11, it sits in slot 2.
ReorderBuffer::Placement ReorderBuffer::place(std::uint32_t next, std::uint32_t index, const platform::Bytes& contents) {
  if (index < next) return Placement::Duplicate;
  const std::uint32_t ahead = index - next;
  if (ahead >= incoming::REORDER_SPAN) return Placement::TooFar;
  if (ahead == 0) {
    // Slot 0 is only an empty placeholder here; dropping it shifts the later slots to match the
    // advanced `next`.
    if (!slots_.empty()) slots_.pop_front();
    return Placement::InOrder;
  }
  if (slots_.size() <= ahead) slots_.resize(ahead + 1);
  if (slots_[ahead]) return Placement::Duplicate;
  slots_[ahead] = contents;
  return Placement::Buffered;
}

std::optional<platform::Bytes> ReorderBuffer::take_front() {
  if (slots_.empty() || !slots_.front()) return std::nullopt;
  std::optional<platform::Bytes> front = std::move(slots_.front());
  slots_.pop_front();
  return front;
}

// Slot 0 is skipped because the cumulative index already names it as missing. With next 10 and
// chunks 11, 13 and 19 buffered, bits 0, 2 and 8 are set, giving the bytes 0x05 0x01.
std::vector<std::uint8_t> ReorderBuffer::received_after() const {
  std::vector<std::uint8_t> bitmap;
  for (std::size_t slot = 1; slot < slots_.size(); ++slot) {
    if (!slots_[slot]) continue;
    const std::size_t bit = slot - 1;
    if (bitmap.size() <= bit / 8) bitmap.resize(bit / 8 + 1, 0);
    bitmap[bit / 8] = static_cast<std::uint8_t>(bitmap[bit / 8] | (1u << (bit % 8)));
  }
  return bitmap;
}

std::size_t ReorderBuffer::buffered() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) { return slot.has_value(); }));
}

IncomingTransfer::IncomingTransfer(const TransferId& id, std::string peer, const wire::Offer& offer, Instant created)
    : peer_(std::move(peer)),
      name_(offer.name),
      created_(created),
      id_(id),
      size_(offer.size),
      chunk_count_(offer.chunk_count) {
  if (offer.media_type) media_type_ = std::string(*offer.media_type);
  progress_.sampled_at = created;
}

// rto_ grows with each resend, while initial_rto_ keeps the starting value that goes into the
// transfer's endings.
IncomingTransfer IncomingTransfer::offered(const TransferId& id, std::string peer, const wire::Offer& offer,
                                           Core& core) {
  IncomingTransfer transfer(id, std::move(peer), offer, core.now);
  transfer.rto_ = core.timings.initial_rto;
  transfer.initial_rto_ = core.timings.initial_rto;
  core.queue_control(transfer.peer_, id, wire::OfferReceived{}, ControlOrigin::Transfer);
  core.deadlines.schedule(incoming_detail::timeout_of(id), core.now + core.timings.decision_timeout);
  return transfer;
}

IncomingOfferView IncomingTransfer::offer_view() const { return {peer_, name_, media_type_, id_, size_}; }

TransferView IncomingTransfer::view() const {
  TransferView view;
  view.peer = peer_;
  view.name = name_;
  view.media_type = media_type_;
  view.id = id_;
  view.size = size_;
  view.bytes = written_;
  view.rate = progress_.rate;
  // Relies on Phase listing the four receiving phases from value 4 in the order of State: Offered
  // gives 4, Verified 7.
  view.phase = static_cast<Phase>(4 + static_cast<std::uint8_t>(state_));
  view.incoming = true;
  return view;
}

// Never reports 0. The queue can pass the limit, since one chunk may release 63 buffered ones on
// top of 63 pending, and the first test keeps the subtraction from wrapping.
std::uint16_t IncomingTransfer::current_window() const {
  if (pending_writes_.size() >= incoming::PENDING_WRITE_LIMIT) return 1;
  return static_cast<std::uint16_t>(incoming::PENDING_WRITE_LIMIT - pending_writes_.size());
}

void IncomingTransfer::send_accept(Core& core) {
  advertised_ = current_window();
  core.queue_control(peer_, id_, wire::Accept{advertised_}, ControlOrigin::Transfer);
}

// Call only in state Offered, which is not checked here. The Timeout deadline changes from the
// decision limit to the idle limit.
Step IncomingTransfer::accept(OwnedFd file, ReceivedFile received, Core& core) {
  sink_ = spawn_sink(core.runtime(), id_, std::move(file), core.io_events());
  received_.emplace(std::move(received));
  accepted_ = true;
  state_ = State::Receiving;
  send_accept(core);
  core.deadlines.schedule(incoming_detail::retransmit_of(id_), core.now + rto_);
  core.deadlines.schedule(incoming_detail::timeout_of(id_), core.now + core.timings.idle_timeout);
  return try_finalize(core);
}

Step IncomingTransfer::on_message(const wire::TransferPayload& payload, Core& core) {
  const bool before_verified = state_ != State::Verified;
  if (const auto* refuse = std::get_if<wire::Refuse>(&payload)) {
    if (!before_verified) return Step::continue_();
    return Step::end({initial_rto_, Outcome::Refused, refuse->reason.value(), std::nullopt});
  }
  if (const auto* stop = std::get_if<wire::Stop>(&payload)) {
    if (!before_verified) return Step::continue_();
    return Step::end({initial_rto_, Outcome::Failed, stop->reason.value(), std::nullopt});
  }
  // A repeated offer gets the answer that fits the current state again, in case the first one was
  // lost.
  if (std::holds_alternative<wire::Offer>(payload)) {
    if (state_ == State::Offered) {
      core.queue_control(peer_, id_, wire::OfferReceived{}, ControlOrigin::Transfer);
    } else if (state_ == State::Receiving) {
      send_accept(core);
    }
    return Step::continue_();
  }
  if (const auto* chunk = std::get_if<wire::Chunk>(&payload)) {
    return state_ == State::Receiving ? on_chunk(*chunk, core) : Step::continue_();
  }
  if (const auto* finish = std::get_if<wire::Finish>(&payload)) {
    // A Finish that comes before acceptance is not recorded, so the sender has to repeat it.
    if (state_ == State::Receiving) {
      finish_received_ = true;
      digest_ = finish->content_blake3;
      return try_finalize(core);
    }
    if ((state_ == State::Finalizing || state_ == State::Verified) && finish_received_ &&
        finish->content_blake3 == digest_) {
      send_ack(core);
    }
    return Step::continue_();
  }
  return Step::continue_();
}

Step IncomingTransfer::on_chunk(const wire::Chunk& chunk, Core& core) {
  const auto expected_length = wire::chunk_len(size_, chunk.index);
  // A chunk with a bad index or length is dropped before it can extend the idle time-out.
  if (chunk.index >= chunk_count_ || !expected_length || *expected_length != chunk.data.size()) {
    return Step::continue_();
  }
  // A first valid chunk shows that Accept arrived, so it need not be resent.
  if (!first_chunk_seen_) {
    first_chunk_seen_ = true;
    core.deadlines.cancel(incoming_detail::retransmit_of(id_));
  }
  core.deadlines.schedule(incoming_detail::timeout_of(id_), core.now + core.timings.idle_timeout);
  if (pending_writes_.size() >= incoming::PENDING_WRITE_LIMIT) {
    // No room: the sender learns the smaller window and sends the chunk again.
    send_ack(core);
    return Step::continue_();
  }
  const platform::Bytes contents = platform::Bytes::copy_from(chunk.data);
  // Duplicate and out-of-order chunks are acknowledged at once, so the sender soon learns what is
  // missing.
  bool immediate = true;
  if (reorder_.place(next_, chunk.index, contents) == ReorderBuffer::Placement::InOrder) {
    pending_writes_.push_back(contents);
    ++next_;
    std::uint32_t released = 1;
    while (auto buffered = reorder_.take_front()) {
      pending_writes_.push_back(std::move(*buffered));
      ++next_;
      ++released;
    }
    unacked_ = incoming_detail::saturating_add(unacked_, released);
    // Single in-order chunks wait for the delay timer up to the seventh; the eighth, a closed gap
    // or the last chunk is acknowledged at once.
    immediate = released >= 2 || unacked_ >= incoming::IMMEDIATE_ACK_AFTER || next_ == chunk_count_;
  }
  // Flushing before the acknowledgement lets the window count the room just freed.
  Step step = flush_writes(core);
  if (step.is(Step::Kind::End)) return step;
  if (immediate) {
    send_ack(core);
  } else {
    core.deadlines.schedule_if_idle(incoming_detail::ack_delay_of(id_), core.now + core.timings.ack_delay);
  }
  return step;
}

void IncomingTransfer::send_ack(Core& core) {
  unacked_ = 0;
  core.deadlines.cancel(incoming_detail::ack_delay_of(id_));
  advertised_ = current_window();
  const std::vector<std::uint8_t> bitmap = reorder_.received_after();
  core.queue_control(peer_, id_, wire::Ack{next_, bitmap, advertised_}, ControlOrigin::Transfer);
}

Step IncomingTransfer::flush_writes(Core& core) {
  if (!sink_) return Step::continue_();
  while (!pending_writes_.empty()) {
    // Room is reserved before the chunk is moved, so a full sink leaves it queued for the flush on
    // the next Written event.
    auto permit = sink_->try_reserve();
    if (!permit) {
      if (permit.error() == platform::runtime::mpsc::TrySendErrorKind::Full) return Step::continue_();
      pending_writes_.pop_front();
      return sink_gone();
    }
    std::move(*permit).send(sink_command::Write{std::move(pending_writes_.front())});
    pending_writes_.pop_front();
  }
  return try_finalize(core);
}

Step IncomingTransfer::try_finalize(Core& core) {
  // Finish must follow the last Write into the sink, hence the wait for an empty queue.
  if (state_ != State::Receiving || next_ != chunk_count_ || !pending_writes_.empty() || !finish_received_ || !sink_) {
    return Step::continue_();
  }
  auto permit = sink_->try_reserve();
  if (!permit) {
    return permit.error() == platform::runtime::mpsc::TrySendErrorKind::Full ? Step::continue_() : sink_gone();
  }
  std::move(*permit).send(sink_command::Finish{});
  state_ = State::Finalizing;
  core.deadlines.cancel(incoming_detail::ack_delay_of(id_));
  core.deadlines.cancel(incoming_detail::retransmit_of(id_));
  // Chunks no longer extend the time-out in this state, so the sink gets a fixed limit for its
  // digest.
  core.deadlines.schedule(incoming_detail::timeout_of(id_), core.now + incoming::FINALIZATION_LIMIT);
  return Step::changed();
}

Step IncomingTransfer::on_io(const IoEvent& event, Core& core) {
  if (const auto* written = std::get_if<io_event::Written>(&event.event)) {
    const bool grew = written->total > written_;
    written_ = std::max(written_, written->total);
    progress_.bytes_done = written_;
    Step step = flush_writes(core);
    // Tells the sender only of a clear gain: after advertising 1, the next update waits until 55
    // or fewer writes are pending, a window of 9.
    if (state_ == State::Receiving && pending_writes_.size() < incoming::PENDING_WRITE_LIMIT &&
        current_window() >= incoming_detail::saturating_add(advertised_, incoming::WINDOW_UPDATE_STEP)) {
      send_ack(core);
    }
    // Progress is reported only when the flush had nothing to say, so a state change or failure is
    // not hidden.
    return grew && step.is(Step::Kind::Continue) ? Step::progress() : step;
  }
  if (const auto* digest = std::get_if<io_event::SinkDigest>(&event.event)) {
    if (state_ != State::Finalizing) return Step::continue_();
    sink_.reset();
    if (finish_received_ && digest->digest == digest_) {
      state_ = State::Verified;
      core.deadlines.schedule(incoming_detail::timeout_of(id_), core.now + core.timings.commit_timeout);
      return Step::verified();
    }
    return Step::fail(initial_rto_, stop_reason::DIGEST_MISMATCH, ReplyKind::Verdict);
  }
  if (std::holds_alternative<io_event::SinkFailed>(event.event)) return sink_gone();
  return Step::continue_();
}

void IncomingTransfer::on_retransmit_timer(Core& core) {
  if (state_ != State::Receiving || first_chunk_seen_) return;
  send_accept(core);
  // The half-of-maximum test keeps the doubling from overflowing before max_rto caps it. The idle
  // time-out is not extended by resends.
  rto_ = std::min(rto_ > Duration::max() / 2 ? Duration::max() : rto_ * 2, core.timings.max_rto);
  core.deadlines.schedule(incoming_detail::retransmit_of(id_), core.now + rto_);
}

}  // namespace korvane_client_lib::file_transfer
