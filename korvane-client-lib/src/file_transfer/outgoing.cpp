/*
 * Drives one outgoing transfer as a state machine fed by peer messages, disk events, send notices
 * and a retransmit timer. Most handlers return a Step that tells the caller whether the transfer
 * continues, changed, progressed or ended. Chunks move from read_ahead_ into the window's
 * in_flight queue, where they stay until a cumulative acknowledgement passes them; fill_window
 * does the sending and ends by trying maybe_finish. The handlers share the window's three indexes
 * of a chunk's condition (timed, retransmit and sacked), which must be updated together with the
 * chunk's own flags.
 */
#include "file_transfer/outgoing.hpp"

#include <algorithm>
#include <limits>

namespace korvane_client_lib::file_transfer {

namespace outgoing_detail {

Deadline retransmit_of(const TransferId& id) { return {DeadlineKind::Retransmit, id}; }
Deadline timeout_of(const TransferId& id) { return {DeadlineKind::Timeout, id}; }

Duration clamp_rto(Duration value, Duration low, Duration high) { return std::clamp(value, low, high); }

Duration saturating_double(Duration value) {
  return value > Duration::max() / 2 ? Duration::max() : value * 2;
}

Duration absolute(Duration value) { return value < Duration::zero() ? -value : value; }

}  // namespace outgoing_detail

std::uint16_t outgoing::rate_limit(std::optional<std::uint64_t> rate, std::optional<Duration> srtt) {
  if (!rate) return MAX_WINDOW;
  // The product of nanoseconds and rate can exceed 64 bits, hence the wider type. At a rate of
  // 1,000,000 and an srtt of 100 ms, the span is 300 ms, giving 300,000 bytes, or 7 chunks after
  // rounding up.
  const auto span = static_cast<unsigned __int128>((srtt.value_or(Duration::zero()) + RATE_LIMIT_SLACK).count());
  const unsigned __int128 bytes = span * *rate / 1'000'000'000u;
  const unsigned __int128 chunks = (bytes + CHUNK_BYTES - 1) / CHUNK_BYTES;
  return static_cast<std::uint16_t>(std::clamp<unsigned __int128>(chunks, MIN_WINDOW, MAX_WINDOW));
}

// The chunk count rounds up, so 49,153 bytes make 2 chunks. An empty file has none, and then only
// the digest is awaited after Accept.
OutgoingTransfer::OutgoingTransfer(const TransferId& id, std::string peer, OutgoingFile file, Instant created)
    : peer_(std::move(peer)),
      name_(std::move(file.name)),
      media_type_(std::move(file.media_type)),
      created_(created),
      id_(id),
      size_(file.size),
      chunk_count_(static_cast<std::uint32_t>((file.size + CHUNK_BYTES - 1) / CHUNK_BYTES)),
      file_(std::move(file.file)) {
  progress_.sampled_at = created;
}

OutgoingTransfer OutgoingTransfer::start(const TransferId& id, std::string peer, OutgoingFile file, Core& core) {
  OutgoingTransfer transfer(id, std::move(peer), std::move(file), core.now);
  // The timing values must be in place before the first deadline is computed from rto_.
  transfer.rto_ = core.timings.initial_rto;
  transfer.min_rto_ = core.timings.min_rto;
  transfer.max_rto_ = core.timings.max_rto;
  transfer.send_offer(core);
  core.deadlines.schedule(outgoing_detail::retransmit_of(id), core.now + transfer.rto_);
  core.deadlines.schedule(outgoing_detail::timeout_of(id), core.now + core.timings.offer_ack_timeout);
  return transfer;
}

void OutgoingTransfer::send_offer(Core& core) {
  wire::Offer offer;
  offer.name = name_;
  if (media_type_) offer.media_type = std::string_view(*media_type_);
  offer.size = size_;
  offer.chunk_count = chunk_count_;
  core.queue_control(peer_, id_, offer, ControlOrigin::Transfer);
}

TransferView OutgoingTransfer::view() const {
  TransferView view;
  view.peer = peer_;
  view.name = name_;
  view.media_type = media_type_;
  view.id = id_;
  view.size = size_;
  view.bytes = acked_bytes_;
  view.rate = progress_.rate;
  // Relies on Phase listing the four outgoing states from value 3 in the same order as State;
  // changing either enum breaks this mapping.
  view.phase = static_cast<Phase>(3 + static_cast<std::uint8_t>(state_));
  view.incoming = false;
  return view;
}

Step OutgoingTransfer::on_message(const wire::TransferPayload& payload, Core& core) {
  if (const auto* refuse = std::get_if<wire::Refuse>(&payload)) {
    return Step::end({rto_, Outcome::Refused, refuse->reason.value(), std::nullopt});
  }
  if (const auto* stop = std::get_if<wire::Stop>(&payload)) {
    return Step::end({rto_, Outcome::Failed, stop->reason.value(), std::nullopt});
  }
  if (const auto* verdict = std::get_if<wire::Verdict>(&payload)) {
    if (verdict->stop) return Step::end({rto_, Outcome::Failed, verdict->stop->value(), std::nullopt});
    // A successful verdict counts only once the Finish has been sent; an earlier one is ignored.
    if (state_ == State::Finishing) return Step::end({rto_, Outcome::Completed, NO_REASON, std::nullopt});
    return Step::continue_();
  }
  if (std::holds_alternative<wire::OfferReceived>(payload)) {
    // A repeated OfferReceived must not extend the decision time-out or move a later state back.
    if (state_ != State::Offering) return Step::continue_();
    core.deadlines.cancel(outgoing_detail::retransmit_of(id_));
    core.deadlines.schedule(outgoing_detail::timeout_of(id_), core.now + core.timings.decision_timeout);
    state_ = State::Offered;
    return Step::changed();
  }
  if (const auto* accept = std::get_if<wire::Accept>(&payload)) {
    // Accept is also taken while still Offering, because the OfferReceived before it may not have
    // arrived. A repeat during Sending only refills the window and does not apply its window
    // value.
    if (state_ == State::Offering || state_ == State::Offered) return this->accept(accept->window_chunks, core);
    if (state_ == State::Sending) return fill_window(core);
    return Step::continue_();
  }
  if (const auto* ack = std::get_if<wire::Ack>(&payload)) {
    if (state_ == State::Sending) return on_ack(*ack, core);
    // An acknowledgement of every chunk shows the peer is still answering, so the count of
    // unanswered Finish repeats starts again.
    if (state_ == State::Finishing && ack->next_index == chunk_count_) finish_retries_ = 0;
    return Step::continue_();
  }
  return Step::continue_();
}

Step OutgoingTransfer::accept(std::uint16_t window, Core& core) {
  if (!file_) return Step::continue_();
  // The descriptor moves to the reader here and file_ is emptied, so a second reader cannot be
  // started.
  OwnedFd file = std::move(*file_);
  file_.reset();
  window_.emplace();
  window_->peer_window = window;
  window_->rate_limit = outgoing::rate_limit(core.assigned_upload_rate(), std::nullopt);
  credits_.emplace(SourceReader::spawn(core.runtime(), id_, std::move(file), size_, chunk_count_, core.io_events()));
  state_ = State::Sending;
  core.deadlines.cancel(outgoing_detail::retransmit_of(id_));
  core.deadlines.schedule(outgoing_detail::timeout_of(id_), core.now + core.timings.idle_timeout);
  Step step = fill_window(core);
  // The state has changed even if nothing could be sent, so any result other than an end is
  // reported as a change.
  return step.is(Step::Kind::End) ? step : Step::changed();
}

Step OutgoingTransfer::fill_window(Core& core) {
  if (!window_) return Step::continue_();
  SendWindow& window = *window_;
  for (;;) {
    const std::uint64_t allowed = std::min({window.cwnd, window.peer_window, window.rate_limit});
    // Sacked and queued chunks are disjoint subsets of in_flight, so this cannot go below zero.
    // With 10 in flight, 2 sacked and 1 queued, 7 are outstanding, and an allowance of 8 leaves
    // one slot.
    const std::uint64_t outstanding = window.in_flight.size() - window.sacked - window.retransmit.size();
    if (allowed <= outstanding) break;

    std::optional<std::uint32_t> index;
    // Resends go before new data, since the cumulative acknowledgement cannot pass a missing
    // chunk.
    if (!window.retransmit.empty()) {
      const std::uint32_t candidate = *window.retransmit.begin();
      window.retransmit.erase(window.retransmit.begin());
      if (SentChunk* chunk = window.find(candidate)) {
        chunk->queued = false;
        // The old send instant no longer applies; on_chunk_sent supplies the new one, which also
        // puts the chunk back in timed.
        chunk->sent_at.reset();
        // The count starts at 1 for the first send, so the eleventh transmission is still made and
        // a twelfth ends the transfer.
        if (++chunk->transmissions > outgoing::MAX_TRANSMISSIONS) return fail(stop_reason::TIMED_OUT);
        index = candidate;
      }
    }
    if (!index) {
      // The span from base to next is held to the peer's window separately, because the allowance
      // above leaves out sacked chunks. With base 10 and a peer window of 8, index 18 must wait
      // even if 11 to 17 are sacked.
      if (window.next >= chunk_count_ || window.next - window.base >= window.peer_window || read_ahead_.empty()) break;
      SentChunk fresh;
      fresh.bytes = std::move(read_ahead_.front());
      window.in_flight.push_back(std::move(fresh));
      read_ahead_.pop_front();
      // One credit goes back to the reader for each chunk taken out of read_ahead_.
      if (credits_) credits_->give_credit();
      index = window.next++;
    }
    SentChunk& chunk = *window.find(*index);
    if (!core.send_chunk(peer_, id_, *index, chunk.bytes.view())) {
      // The lane refused it: count it as sent now, so the retransmission timer resends it.
      if (!chunk.acked && !chunk.queued) {
        chunk.sent_at = core.now;
        window.timed.emplace(core.now, *index);
      }
      if (state_ == State::Sending) rearm_retransmit(core);
      break;
    }
  }
  return maybe_finish(core);
}

Step OutgoingTransfer::maybe_finish(Core& core) {
  // The last acknowledgement and the digest can come in either order, so both paths call this and
  // the later one sends the Finish. The state check keeps it from being sent twice.
  if (!window_ || window_->base != chunk_count_ || !window_->retransmit.empty() || state_ != State::Sending ||
      !digest_) {
    return Step::continue_();
  }
  state_ = State::Finishing;
  credits_.reset();
  acked_bytes_ = size_;
  progress_.bytes_done = acked_bytes_;
  // From here the limit on Finish repeats bounds the wait, and the retransmit deadline serves the
  // Finish instead of chunks.
  core.deadlines.cancel(outgoing_detail::timeout_of(id_));
  core.queue_control(peer_, id_, wire::Finish{*digest_}, ControlOrigin::Transfer);
  core.deadlines.schedule(outgoing_detail::retransmit_of(id_), core.now + rto_);
  return Step::changed();
}

void OutgoingTransfer::rearm_retransmit(Core& core) {
  // The set is ordered by send instant, so its first entry is the next chunk to expire.
  if (window_ && !window_->timed.empty()) {
    core.deadlines.schedule(outgoing_detail::retransmit_of(id_), window_->timed.begin()->first + rto_);
  } else {
    core.deadlines.cancel(outgoing_detail::retransmit_of(id_));
  }
}

void OutgoingTransfer::on_chunk_sent(std::uint32_t index, Instant sent_at, Core& core) {
  if (!window_) return;
  SentChunk* chunk = window_->find(index);
  // A late notice for a chunk already acknowledged or queued again must not put it back in timed.
  if (chunk == nullptr || chunk->acked || chunk->queued) return;
  if (chunk->sent_at) window_->timed.erase({*chunk->sent_at, index});
  chunk->sent_at = sent_at;
  window_->timed.emplace(sent_at, index);
  if (state_ == State::Sending) rearm_retransmit(core);
}

Step OutgoingTransfer::on_ack(const wire::Ack& ack, Core& core) {
  if (!window_) return fill_window(core);
  SendWindow& window = *window_;
  const std::uint32_t cumulative = ack.next_index;
  // An index below base is outdated and one above next covers chunks never sent; either way the
  // whole message is ignored, including its window value.
  if (cumulative < window.base || cumulative > window.next) return fill_window(core);

  std::uint32_t newly = 0;
  std::optional<Instant> candidate;
  const auto take_sample = [&](const SentChunk& chunk) {
    // A chunk sent more than once gives no sample, as its acknowledgement could belong to any of
    // the copies. Among the rest, the latest send instant wins.
    if (chunk.transmissions == 1 && chunk.sent_at) candidate = std::max(candidate.value_or(*chunk.sent_at), *chunk.sent_at);
  };
  while (window.base < cumulative) {
    SentChunk& chunk = window.in_flight.front();
    if (chunk.sent_at) window.timed.erase({*chunk.sent_at, window.base});
    if (chunk.acked) {
      // This chunk was counted when it was acknowledged selectively, so it leaves that total and
      // is not new again.
      --window.sacked;
    } else {
      ++newly;
      take_sample(chunk);
    }
    if (chunk.queued) window.retransmit.erase(window.base);
    window.in_flight.pop_front();
    ++window.base;
  }
  for (std::size_t byte = 0; byte < ack.received_after.size(); ++byte) {
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      if ((ack.received_after[byte] & (1u << bit)) == 0) continue;
      // The bitmap starts one past the cumulative index, which is itself the first missing chunk.
      // With cumulative 10, bit 2 of byte 1 means chunk 21. The 64-bit sum cannot wrap.
      const std::uint64_t index = std::uint64_t{cumulative} + 1 + 8 * byte + bit;
      if (index >= window.next) continue;
      SentChunk& chunk = *window.find(static_cast<std::uint32_t>(index));
      if (chunk.acked) continue;
      if (chunk.sent_at) window.timed.erase({*chunk.sent_at, static_cast<std::uint32_t>(index)});
      chunk.acked = true;
      take_sample(chunk);
      if (chunk.queued) {
        window.retransmit.erase(static_cast<std::uint32_t>(index));
        chunk.queued = false;
      }
      ++window.sacked;
      ++newly;
    }
  }
  newly = std::min<std::uint32_t>(newly, std::numeric_limits<std::uint16_t>::max());

  // Loss evidence: a chunk with 3 later chunks acknowledged is taken as lost, once.
  bool loss = false;
  std::size_t acked_seen = 0;
  // Walking from newest to oldest makes acked_seen the number of later chunks acknowledged. If 5
  // to 9 are in flight and 7, 8 and 9 are acknowledged, both 6 and 5 are queued. A chunk lost
  // again after that is left to the timer.
  for (std::size_t offset = window.in_flight.size(); offset-- > 0;) {
    SentChunk& chunk = window.in_flight[offset];
    if (acked_seen >= outgoing::LOSS_THRESHOLD && !chunk.acked && !chunk.queued && !chunk.lost && chunk.sent_at) {
      const auto index = static_cast<std::uint32_t>(window.base + offset);
      window.timed.erase({*chunk.sent_at, index});
      chunk.queued = true;
      chunk.lost = true;
      window.retransmit.insert(index);
      loss = true;
    }
    if (chunk.acked) ++acked_seen;
  }

  if (loss) {
    // At most one reduction per window of data.
    if (window.base >= window.recovery) {
      window.cwnd = std::max<std::uint16_t>(outgoing::MIN_WINDOW, window.cwnd / 2);
      // Further losses do not halve the window until base reaches this mark, so one bad stretch
      // costs one reduction.
      window.recovery = window.next;
    }
    window.growth = 0;
  } else {
    window.growth = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(std::uint32_t{window.growth} + newly, std::numeric_limits<std::uint16_t>::max()));
    // The window grows by one for each full window of acknowledged chunks: with cwnd 8, growth 6
    // and 4 new chunks, cwnd becomes 9 and growth 2.
    while (window.cwnd < outgoing::MAX_WINDOW && window.growth >= window.cwnd) {
      window.growth = static_cast<std::uint16_t>(window.growth - window.cwnd);
      ++window.cwnd;
    }
  }
  window.peer_window = ack.window_chunks;
  if (candidate) update_rtt(core.now - *candidate);

  // Without newly acknowledged chunks the idle time-out is not extended, so repeated
  // acknowledgements cannot keep a stalled transfer alive.
  if (newly == 0) return fill_window(core);
  window.rate_limit = outgoing::rate_limit(core.assigned_upload_rate(), srtt_);
  core.deadlines.schedule(outgoing_detail::timeout_of(id_), core.now + core.timings.idle_timeout);
  // The last chunk may be short, so the product is capped at the file size. Chunks acknowledged
  // only selectively do not count as progress yet.
  const std::uint64_t acknowledged = std::min<std::uint64_t>(std::uint64_t{window.base} * CHUNK_BYTES, size_);
  const bool progressed = acknowledged > acked_bytes_;
  if (progressed) {
    acked_bytes_ = acknowledged;
    progress_.bytes_done = acked_bytes_;
  }
  // This must come before fill_window, which may enter Finishing and schedule the Finish repeat;
  // rearming afterwards would cancel that deadline.
  rearm_retransmit(core);
  Step step = fill_window(core);
  if (!step.is(Step::Kind::Continue)) return step;
  return progressed ? Step::progress() : Step::continue_();
}

void OutgoingTransfer::update_rtt(Duration sample) {
  if (sample < Duration::zero()) sample = Duration::zero();
  if (!srtt_) {
    srtt_ = sample;
    rttvar_ = sample / 2;
  } else {
    // RFC 6298 section 2.3, without the clock-granularity term.
    rttvar_ = rttvar_ - rttvar_ / 4 + outgoing_detail::absolute(*srtt_ - sample) / 4;
    srtt_ = *srtt_ - *srtt_ / 8 + sample / 8;
  }
  // The comparison avoids overflow in the sum. A first sample of 100 ms gives a variance of 50 ms
  // and a time-out of 300 ms before clamping. The new value also replaces any earlier back-off.
  const Duration variance = rttvar_ > (Duration::max() - *srtt_) / 4 ? Duration::max() : *srtt_ + 4 * rttvar_;
  rto_ = outgoing_detail::clamp_rto(variance, min_rto_, max_rto_);
}

Duration OutgoingTransfer::backed_off_rto() const {
  return outgoing_detail::clamp_rto(outgoing_detail::saturating_double(rto_), min_rto_, max_rto_);
}

Step OutgoingTransfer::on_retransmit_timer(Core& core) {
  if (state_ == State::Sending) {
    SendWindow& window = *window_;
    bool expired = false;
    // Every overdue chunk is judged by the same rto_, which doubles once after the loop however
    // many expired. If none has, the timer just refills the window and is set again.
    while (!window.timed.empty() && core.now - window.timed.begin()->first >= rto_) {
      const std::uint32_t index = window.timed.begin()->second;
      window.timed.erase(window.timed.begin());
      if (SentChunk* chunk = window.find(index)) {
        chunk->queued = true;
        window.retransmit.insert(index);
        expired = true;
      }
    }
    if (expired) {
      window.cwnd = outgoing::MIN_WINDOW;
      window.growth = 0;
      // Loss evidence for chunks sent before this time-out then causes no further reduction.
      window.recovery = window.next;
      rto_ = backed_off_rto();
    }
    Step step = fill_window(core);
    if (state_ == State::Sending) rearm_retransmit(core);
    return step;
  }
  if (state_ == State::Finishing) {
    rto_ = backed_off_rto();
    if (++finish_retries_ > outgoing::MAX_FINISH_REPEATS) return fail(stop_reason::TIMED_OUT);
    // The digest is present here, because maybe_finish does not enter Finishing without it.
    core.queue_control(peer_, id_, wire::Finish{*digest_}, ControlOrigin::Transfer);
    core.deadlines.schedule(outgoing_detail::retransmit_of(id_), core.now + rto_);
    return Step::continue_();
  }
  // Before Accept the Offer is repeated with growing gaps. No count limits this here; the separate
  // Timeout deadline set in start covers it.
  rto_ = backed_off_rto();
  send_offer(core);
  core.deadlines.schedule(outgoing_detail::retransmit_of(id_), core.now + rto_);
  return Step::continue_();
}

Step OutgoingTransfer::on_io(const IoEvent& event, Core& core) {
  if (const auto* read = std::get_if<io_event::ChunkRead>(&event.event)) {
    // Chunks must arrive from the reader in file order without gaps: with next at 12 and 3 chunks
    // read ahead, only index 15 fits.
    if (!window_ || read->index != window_->next + read_ahead_.size()) return fail(stop_reason::SOURCE_FAILED);
    read_ahead_.push_back(read->contents);
    return fill_window(core);
  }
  if (const auto* digest = std::get_if<io_event::SourceDigest>(&event.event)) {
    digest_ = digest->digest;
    return maybe_finish(core);
  }
  if (std::holds_alternative<io_event::SourceFailed>(event.event)) return fail(stop_reason::SOURCE_FAILED);
  return Step::continue_();
}

}  // namespace korvane_client_lib::file_transfer
