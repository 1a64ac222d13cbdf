// How the engine task carries a transfer from its creation to the moment it forgets it:
// applying what the transfer asks, publishing views, ending with a terminal frame,
// tombstones, repeated terminal frames and progress sampling.

#include "engine_task.hpp"

namespace korvane_client_lib::file_transfer::engine_detail {

namespace lifecycle_detail {

// Counts the repeats after the first terminal frame, so up to three copies are queued in all.
constexpr std::uint32_t CLOSING_REPEATS = 2;
// Progress sampling is one deadline for the whole engine, not one per transfer, so it is always
// scheduled under this one id.
const TransferId PUBLISH_ID{};

Deadline deadline(DeadlineKind kind, const TransferId& id) { return {kind, id}; }

ProgressRecord& progress_of(Transfer& transfer) {
  return std::visit([](auto& held) -> ProgressRecord& { return held.progress(); }, transfer);
}

}  // namespace lifecycle_detail

void EngineTask::queue_reply(const std::string& peer, const TransferId& id, const Reply& reply, ControlOrigin origin) {
  core_.queue_control(peer, id, reply_payload(reply), origin);
}

void EngineTask::apply(const TransferId& id, Step step) {
  switch (step.kind) {
    case Step::Kind::Continue:
      return;
    case Step::Kind::Progress:
      // One sample refreshes every transfer that moved: progress costs nothing more
      // until then.
      progressed_.insert(id);
      // The first movement starts the interval and later ones leave it alone; rescheduling each
      // time would let steady traffic push the sample back again and again.
      core_.deadlines.schedule_if_idle(lifecycle_detail::deadline(DeadlineKind::Publish, lifecycle_detail::PUBLISH_ID),
                                       core_.now + core_.timings.publish_interval);
      return;
    case Step::Kind::Changed:
      publish(id);
      return;
    case Step::Kind::Verified:
      publish(id);
      observer_->verified(id);
      return;
    case Step::Kind::End:
      finish(id, step.ending);
      return;
  }
}

// Copies the transfer's current view into the shared map. An unknown id is ignored. The view is
// built before the lock is taken, which keeps the locked section short.
void EngineTask::publish(const TransferId& id) {
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  TransferView view = view_of(found->second);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->views.insert_or_assign(id, std::move(view));
  }
  changed_ = true;
}

// Ends a transfer: takes it out of the map, undoes its share of the counters, queues its terminal
// frame, leaves a tombstone and stores the final view. The extract makes a second call for the
// same id do nothing, so the counters are lowered once.
void EngineTask::finish(const TransferId& id, const Ending& ending) {
  auto node = transfers_.extract(id);
  if (!node) return;
  Transfer& transfer = node.mapped();
  // These timers belong to a live transfer. Closing and Tombstone are left out because bury sets
  // them for the time after the end.
  core_.deadlines.cancel(lifecycle_detail::deadline(DeadlineKind::Retransmit, id));
  core_.deadlines.cancel(lifecycle_detail::deadline(DeadlineKind::AckDelay, id));
  core_.deadlines.cancel(lifecycle_detail::deadline(DeadlineKind::Timeout, id));
  progressed_.erase(id);

  TransferView view = view_of(transfer);
  // The cast relies on each Outcome having the same numeric value as its Phase, so the two enums
  // must be changed together.
  view.phase = static_cast<Phase>(ending.outcome);
  view.reason = ending.reason;
  view.rate = 0;
  // Copied because the transfer is destroyed below, while the peer is still needed for the reply,
  // the release and the tombstone.
  const std::string peer = peer_of(transfer);

  if (const auto* incoming = std::get_if<IncomingTransfer>(&transfer)) {
    if (const auto count = incoming_per_peer_.find(peer); count != incoming_per_peer_.end()) {
      // The entry is erased at the last transfer instead of staying at zero, so the map holds only
      // peers with incoming transfers.
      if (count->second <= 1) {
        incoming_per_peer_.erase(count);
      } else {
        --count->second;
      }
    }
    // Only an offer still awaiting a decision counts as pending, so the state is read before the
    // transfer is destroyed.
    if (incoming->state() == IncomingTransfer::State::Offered && pending_offers_ > 0) --pending_offers_;
    if (incoming->accepted()) {
      std::lock_guard lock(shared_->mutex);
      shared_->lower_accepted();
    }
  } else {
    std::lock_guard lock(shared_->mutex);
    shared_->lower_outgoing(peer);
  }
  // Dropping the transfer closes its file and stops its workers; an uncommitted part file
  // is removed.
  node = {};

  // Queued before the release, while the transfer's hold still keeps the peer's lane from
  // retiring.
  if (ending.reply) queue_reply(peer, id, *ending.reply, ControlOrigin::Transfer);
  core_.lanes().release(peer, id, ending.outcome != Outcome::Completed);
  bury(id, peer, ending.reply, ending.repeat_interval);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->views.insert_or_assign(id, std::move(view));
  }
  changed_ = true;
}

// Leaves a tombstone that remembers the terminal frame. Repeats are planned only when there is
// both a frame and an interval; the id then counts as settling until on_closing has sent the last
// one.
void EngineTask::bury(const TransferId& id, const std::string& peer, std::optional<Reply> terminal,
                      std::optional<Duration> repeat_interval) {
  std::uint32_t repeats = 0;
  if (terminal && repeat_interval) {
    core_.deadlines.schedule(lifecycle_detail::deadline(DeadlineKind::Closing, id), core_.now + *repeat_interval);
    std::lock_guard lock(shared_->mutex);
    shared_->settling.insert(id);
    repeats = lifecycle_detail::CLOSING_REPEATS;
  }
  // The repeat interval is read only when repeats were planned, because the optional may be empty
  // otherwise.
  Tombstone tombstone{peer, std::nullopt, NO_REASON, repeats, repeats > 0 ? *repeat_interval : Duration::zero()};
  if (terminal) {
    tombstone.terminal = terminal->kind;
    tombstone.reason = terminal->reason;
  }
  // Inserting may push out another tombstone. Its id is forgotten at once, including its own
  // timers and view, since no tombstone would be left to do it later.
  if (auto evicted = tombstones_.insert(id, std::move(tombstone))) forget(evicted->first, evicted->second.peer);
  core_.deadlines.schedule(lifecycle_detail::deadline(DeadlineKind::Tombstone, id), core_.now + core_.timings.tombstone_ttl);
}

// Removes what is left of an ended transfer: queued frames, both after-end timers, the settling
// mark and the view. Until then the final view stays readable.
void EngineTask::forget(const TransferId& id, const std::string& peer) {
  core_.lanes().forget_transfer(peer, id);
  core_.deadlines.cancel(lifecycle_detail::deadline(DeadlineKind::Closing, id));
  core_.deadlines.cancel(lifecycle_detail::deadline(DeadlineKind::Tombstone, id));
  std::lock_guard lock(shared_->mutex);
  shared_->settling.erase(id);
  if (shared_->views.erase(id) > 0) changed_ = true;
}

// Handles the deadlines due at core_.now, one at a time. Timers may outlive what they were set
// for, so the handlers look the id up again and skip it when it is gone.
void EngineTask::on_deadlines() {
  while (auto due = core_.deadlines.pop_due(core_.now)) {
    const TransferId& id = due->id;
    switch (due->kind) {
      case DeadlineKind::Retransmit: {
        const auto found = transfers_.find(id);
        if (found == transfers_.end()) break;
        if (auto* incoming = std::get_if<IncomingTransfer>(&found->second)) {
          incoming->on_retransmit_timer(core_);
        } else {
          // The step may end the transfer and remove it from the map, so `found` must not be used
          // after this call.
          apply(id, std::get<OutgoingTransfer>(found->second).on_retransmit_timer(core_));
        }
        break;
      }
      case DeadlineKind::AckDelay: {
        const auto found = transfers_.find(id);
        if (found == transfers_.end()) break;
        auto* incoming = std::get_if<IncomingTransfer>(&found->second);
        // A delayed acknowledgement is sent only while chunks are being received; in the other
        // states the timer has no effect.
        if (incoming != nullptr && incoming->state() == IncomingTransfer::State::Receiving) incoming->send_ack(core_);
        break;
      }
      case DeadlineKind::Timeout:
        on_timeout(id);
        break;
      case DeadlineKind::Closing:
        on_closing(id);
        break;
      case DeadlineKind::Tombstone:
        if (auto removed = tombstones_.remove(id)) forget(id, removed->peer);
        break;
      case DeadlineKind::Publish:
        sample_progress();
        break;
    }
  }
}

// Ends a transfer that ran out of time. The state decides both the outcome recorded here and the
// frame the peer gets.
void EngineTask::on_timeout(const TransferId& id) {
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  const Duration initial = core_.timings.initial_rto;
  if (const auto* outgoing = std::get_if<OutgoingTransfer>(&found->second)) {
    // An offer the receiver acknowledged but never decided on counts as refused.
    const Outcome outcome =
        outgoing->state() == OutgoingTransfer::State::Offered ? Outcome::Refused : Outcome::Failed;
    const std::uint8_t reason = outcome == Outcome::Refused ? stop_reason::NOT_STORED : stop_reason::TIMED_OUT;
    // The peer is told TIMED_OUT even when the local view says NOT_STORED. The ending, with the
    // rto inside it, is built before finish runs, as `outgoing` dangles once the transfer is
    // extracted.
    finish(id, Ending{outgoing->rto(), outcome, reason, Reply{ReplyKind::Stop, stop_reason::TIMED_OUT}});
    return;
  }
  switch (std::get<IncomingTransfer>(found->second).state()) {
    case IncomingTransfer::State::Offered:
      finish(id, Ending{initial, Outcome::Refused, stop_reason::NOT_STORED,
                        Reply{ReplyKind::Refuse, stop_reason::NOT_STORED}});
      break;
    case IncomingTransfer::State::Receiving:
    case IncomingTransfer::State::Finalizing:
      finish(id, Ending{initial, Outcome::Failed, stop_reason::TIMED_OUT, Reply{ReplyKind::Stop, stop_reason::TIMED_OUT}});
      break;
    // The contents were already verified, so the sender is answered with a Verdict carrying
    // NOT_STORED instead of a Stop.
    case IncomingTransfer::State::Verified:
      finish(id, Ending{initial, Outcome::Failed, stop_reason::NOT_STORED,
                        Reply{ReplyKind::Verdict, stop_reason::NOT_STORED}});
      break;
  }
}

// Runs once per repeat. With an interval of 200 ms, the first call comes at 200 ms, takes
// repeats_left from 2 to 1, resends and reschedules; the second, at 400 ms, takes it to 0, resends
// and falls through to end the settling.
void EngineTask::on_closing(const TransferId& id) {
  Tombstone* tombstone = tombstones_.find(id);
  if (tombstone == nullptr) return;
  if (tombstone->terminal && tombstone->repeats_left > 0) {
    --tombstone->repeats_left;
    queue_reply(tombstone->peer, id, Reply{*tombstone->terminal, tombstone->reason}, ControlOrigin::Transfer);
    if (tombstone->repeats_left > 0) {
      core_.deadlines.schedule(lifecycle_detail::deadline(DeadlineKind::Closing, id),
                               core_.now + tombstone->repeat_interval);
      return;
    }
  }
  // The tombstone itself stays until its own deadline; only the settling mark goes.
  std::lock_guard lock(shared_->mutex);
  if (shared_->settling.erase(id) > 0) changed_ = true;
}

// Refreshes bytes and rate for the transfers that moved since the last sample, under one lock, so
// that readers of the shared views see the whole batch together.
void EngineTask::sample_progress() {
  {
    std::lock_guard lock(shared_->mutex);
    for (const TransferId& id : progressed_) {
      const auto found = transfers_.find(id);
      if (found == transfers_.end()) continue;
      ProgressRecord& progress = lifecycle_detail::progress_of(found->second);
      progress.sample(core_.now);
      // Only the two progress fields are written; phase and reason change through publish and
      // finish.
      if (const auto view = shared_->views.find(id); view != shared_->views.end()) {
        view->second.bytes = progress.bytes_done;
        view->second.rate = progress.rate;
      }
    }
  }
  // Emptied so that an idle transfer is not sampled again; its next Progress step adds it back and
  // starts a new interval.
  progressed_.clear();
  changed_ = true;
}

}  // namespace korvane_client_lib::file_transfer::engine_detail
