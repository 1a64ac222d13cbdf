/*
 * Queues outgoing frames per peer and runs one task per peer that sends them one after another.
 * PeerSendLanes finds or starts a lane, changes its LaneState under the lane's mutex and wakes the
 * task; run_lane takes the next item under the same mutex and sends it with the mutex released.
 * Each chunk attempt is followed by a ChunkSent report, while control frames are only logged when
 * they fail. The mutex guards a lane's state but not the lanes_ map, so calls on one PeerSendLanes
 * must not overlap. An ended task returns its peer's name, which reap_retired uses to drop the map
 * entry.
 */
#include "file_transfer/lanes.hpp"

#include <limits>

#include "platform/log.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::file_transfer {

namespace lanes_detail {

namespace runtime = platform::runtime;
constexpr std::string_view LANES_TARGET = "korvane_client_lib::file_transfer::lanes";
// A peer's frames can ask for replies as often as it likes.
constexpr auto DROP_LOG_INTERVAL = std::chrono::seconds(1);

// Waits for room in the chunk-report channel, unless the lane retires first; while it
// waits the lane sends nothing else, so a slow engine slows the lane instead of losing
// reports.
runtime::Task<void> report_chunk(LaneQueue& lane, const runtime::mpsc::Sender<ChunkSent>& reports, ChunkSent report) {
  for (;;) {
    // The waiter is registered before the state is looked at; the other way round, a wake landing
    // between the check and the wait could be missed.
    runtime::Notified woken = lane.wake.notified();
    woken.enable();
    {
      std::lock_guard lock(lane.mutex);
      if (lane.state.retired) co_return;
    }
    auto ready = co_await runtime::select_in_order(std::move(woken), reports.reserve());
    // A wake only restarts the wait, and the report is still unsent. Using up the wake here costs
    // nothing, because run_lane looks at the queues again before it next sleeps.
    if (ready.index() == 0) continue;
    auto& permit = std::get<1>(ready);
    if (!permit) {
      VLOG_DEBUG(LANES_TARGET, "file transfer chunk report dropped after engine stop",
                 {"transfer", report.id.to_string()});
      co_return;
    }
    std::move(*permit).send(report);
    co_return;
  }
}

runtime::Task<std::string> run_lane(std::shared_ptr<LaneQueue> lane, std::string peer,
                                    std::shared_ptr<TransferNetwork> network, std::shared_ptr<const std::string> identity,
                                    runtime::mpsc::Sender<ChunkSent> reports) {
  for (;;) {
    LaneItem item;
    {
      // Finding the queues empty and marking the lane retired happen under one lock, so lane_for,
      // which reads the flag under that lock, sees either a live lane or a retired one that it
      // replaces.
      std::lock_guard lock(lane->mutex);
      item = lane->state.next();
      if (std::holds_alternative<std::monostate>(item) && lane->state.holders == 0) {
        lane->state.retired = true;
        co_return peer;
      }
    }
    if (std::holds_alternative<std::monostate>(item)) {
      // The mutex is already released, so an item may be queued just before this wait begins; the
      // loop relies on notify_one being remembered until then.
      co_await lane->wake.notified();
      continue;
    }
    if (auto* control = std::get_if<LaneControl>(&item)) {
      auto sent = co_await network->send_live_session(*identity, peer, std::move(control->bytes));
      if (!sent) {
        VLOG_DEBUG(LANES_TARGET, "file transfer control frame send failed", {"transfer", control->id.to_string()},
                   {"error", to_string(sent.error())});
      }
      continue;
    }
    auto& chunk = std::get<QueuedChunk>(item);
    auto sent = co_await network->send_live_session(*identity, peer, std::move(chunk.bytes));
    if (!sent) {
      VLOG_DEBUG(LANES_TARGET, "file transfer chunk send failed", {"transfer", chunk.id.to_string()},
                 {"chunk", chunk.index}, {"error", to_string(sent.error())});
    }
    // Failed attempts are reported too, with sent false. The time is taken after the send returns,
    // so time spent inside the send is not counted as time since sending.
    ChunkSent report{chunk.id, chunk.index, runtime::now(), sent.has_value()};
    co_await report_chunk(*lane, reports, std::move(report));
  }
}

}  // namespace lanes_detail

std::string_view to_string(ControlKind kind) {
  switch (kind) {
    case ControlKind::Offer:
      return "Offer";
    case ControlKind::OfferReceived:
      return "OfferReceived";
    case ControlKind::Accept:
      return "Accept";
    case ControlKind::Refuse:
      return "Refuse";
    case ControlKind::Ack:
      return "Ack";
    case ControlKind::Finish:
      return "Finish";
    case ControlKind::Verdict:
      return "Verdict";
    case ControlKind::Stop:
      return "Stop";
  }
  // Reached only for a value outside the enumerators. Without a default case, the compiler can
  // warn when a new kind is not handled above.
  return "Stop";
}

std::string_view to_string(ControlOrigin origin) {
  return origin == ControlOrigin::Transfer ? "Transfer" : "Unsolicited";
}

// The caller must hold the lane's mutex. Monostate means that there is nothing to send now.
LaneItem LaneState::next() {
  if (auto control_frame = control.pop_front()) {
    if (control_frame->second.origin == ControlOrigin::Unsolicited && unsolicited > 0) --unsolicited;
    return LaneControl{control_frame->first.id, control_frame->first.kind, std::move(control_frame->second.bytes)};
  }
  // Tested after the control queue, so a closing lane still hands out its control frames one by
  // one before it throws the chunks away.
  if (closing) {
    chunks.clear();
    chunk_count = 0;
    return std::monostate{};
  }
  std::deque<QueuedChunk>* queue = chunks.front();
  if (queue == nullptr) return std::monostate{};
  // A transfer's deque is never left empty in the rotation, which is what makes front() valid
  // here.
  QueuedChunk chunk = std::move(queue->front());
  queue->pop_front();
  if (queue->empty()) {
    chunks.pop_front();
  } else {
    // With A holding chunks 1 and 2 and B holding 1, the order is A1, B1, A2: A moves behind B, B
    // is removed once empty, and A comes round again.
    chunks.rotate();
  }
  if (chunk_count > 0) --chunk_count;
  return chunk;
}

void LaneState::remove_transfer(const TransferId& id, std::initializer_list<ControlKind> kinds) {
  // The count covers all transfers' chunks, so it falls by the size of the removed deque. The min
  // keeps the unsigned value from wrapping below zero.
  if (auto removed = chunks.remove(id)) chunk_count -= std::min(chunk_count, removed->size());
  for (ControlKind kind : kinds) {
    auto removed = control.remove(ControlKey{id, kind});
    if (removed && removed->origin == ControlOrigin::Unsolicited && unsolicited > 0) --unsolicited;
  }
}

PeerSendLanes::PeerSendLanes(platform::runtime::Handle runtime, std::shared_ptr<TransferNetwork> network,
                             std::shared_ptr<const std::string> identity,
                             platform::runtime::mpsc::Sender<ChunkSent> reports)
    : runtime_(std::move(runtime)),
      network_(std::move(network)),
      identity_(std::move(identity)),
      reports_(std::move(reports)) {}

// Returns the peer's live lane, or starts a new one when there is none or the old one has retired.
// With `hold`, the caller is counted as a holder, which keeps an idle lane from retiring until
// release.
std::shared_ptr<LaneQueue> PeerSendLanes::lane_for(const std::string& peer, bool hold) {
  if (const auto found = lanes_.find(peer); found != lanes_.end()) {
    std::unique_lock lock(found->second->mutex);
    if (!found->second->state.retired) {
      if (hold) ++found->second->state.holders;
      lock.unlock();
      found->second->wake.notify_one();
      return found->second;
    }
  }
  // The lane lock above has gone out of scope by now. It must have, because reap_retired may lock
  // the same mutex.
  reap_retired();
  auto lane = std::make_shared<LaneQueue>();
  // Set before the task starts, while nobody else can see the lane, so no lock is needed.
  lane->state.holders = hold ? 1 : 0;
  lanes_.insert_or_assign(peer, lane);
  tasks_.spawn_on(runtime_, lanes_detail::run_lane(lane, peer, network_, identity_, reports_));
  return lane;
}

void PeerSendLanes::acquire(const std::string& peer) { lane_for(peer, true); }

void PeerSendLanes::release(const std::string& peer, const TransferId& id, bool ended_without_completion) {
  const auto found = lanes_.find(peer);
  if (found == lanes_.end()) return;
  {
    std::lock_guard lock(found->second->mutex);
    LaneState& state = found->second->state;
    if (ended_without_completion) {
      state.remove_transfer(id, {ControlKind::Offer, ControlKind::OfferReceived, ControlKind::Accept,
                                 ControlKind::Finish, ControlKind::Ack});
    } else {
      state.remove_transfer(id, {ControlKind::Offer, ControlKind::OfferReceived, ControlKind::Accept,
                                 ControlKind::Finish});
    }
    // Once the last hold is gone, the wake below lets an idle lane notice it and retire.
    if (state.holders > 0) --state.holders;
  }
  found->second->wake.notify_one();
}

bool PeerSendLanes::push_control(const std::string& peer, const TransferId& id, ControlKind kind,
                                 ControlOrigin origin, std::vector<std::uint8_t> bytes) {
  auto lane = lane_for(peer, false);
  bool accepted = true;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(lane->mutex);
    LaneState& state = lane->state;
    const ControlKey key{id, kind};
    // Looked up before the limits, so a frame already queued can be refreshed even in a full lane.
    // Only its bytes change; origin and counts stay as they were.
    if (QueuedControl* queued = state.control.get_mut(key)) {
      queued->bytes = std::move(bytes);
    } else if (origin == ControlOrigin::Unsolicited && state.unsolicited >= LANE_UNSOLICITED_LIMIT) {
      accepted = false;
    } else if (!state.control.try_insert(key, QueuedControl{std::move(bytes), origin})) {
      accepted = false;
    } else if (origin == ControlOrigin::Unsolicited) {
      ++state.unsolicited;
    }
    // The total is copied under the lock so that the log line below can use it after the lock is
    // released.
    if (!accepted && state.dropped_controls != std::numeric_limits<std::uint64_t>::max()) ++state.dropped_controls;
    dropped = state.dropped_controls;
  }
  lane->wake.notify_one();
  if (!accepted) {
    VLOG_RATE_LIMITED(platform::log::Level::Debug, lanes_detail::DROP_LOG_INTERVAL, lanes_detail::LANES_TARGET,
                      "file transfer control frame dropped at lane capacity", {"transfer", id.to_string()},
                      {"kind", to_string(kind)}, {"origin", to_string(origin)}, {"dropped", dropped},
                      {"limit", LANE_CONTROL_LIMIT}, {"unsolicited_limit", LANE_UNSOLICITED_LIMIT});
  }
  return accepted;
}

bool PeerSendLanes::try_push_chunk(const std::string& peer, const TransferId& id, std::uint32_t index,
                                   std::vector<std::uint8_t> bytes) {
  auto lane = lane_for(peer, false);
  {
    std::lock_guard lock(lane->mutex);
    LaneState& state = lane->state;
    // The limit is shared by the peer's transfers: 100 chunks of one and 28 of another already
    // refuse the next. `bytes` was taken by value, so a caller that moved them in no longer has
    // them after a refusal.
    if (state.chunk_count >= LANE_CHUNK_LIMIT) return false;
    QueuedChunk chunk{std::move(bytes), id, index};
    if (auto* queued = state.chunks.get_mut(id)) {
      queued->push_back(std::move(chunk));
    } else {
      std::deque<QueuedChunk> first;
      first.push_back(std::move(chunk));
      if (!state.chunks.try_insert(id, std::move(first))) return false;
    }
    // Counted only once the chunk is really queued, as the refused insert above returns early.
    ++state.chunk_count;
  }
  lane->wake.notify_one();
  return true;
}

// Looks the lane up directly instead of through lane_for, so that forgetting never starts a lane.
// Nothing new is queued, so no wake is needed.
void PeerSendLanes::forget_transfer(const std::string& peer, const TransferId& id) {
  const auto found = lanes_.find(peer);
  if (found == lanes_.end()) return;
  std::lock_guard lock(found->second->mutex);
  found->second->state.remove_transfer(
      id, {ControlKind::Offer, ControlKind::OfferReceived, ControlKind::Accept, ControlKind::Refuse, ControlKind::Ack,
           ControlKind::Finish, ControlKind::Verdict, ControlKind::Stop});
}

void PeerSendLanes::reap_retired() {
  while (auto ended = tasks_.try_join_next()) {
    if (!ended->has_value()) continue;
    const auto found = lanes_.find(**ended);
    if (found == lanes_.end()) continue;
    // The flag is copied out so that the lock is released before the erase, which may destroy the
    // lane together with its mutex.
    bool retired = false;
    {
      std::lock_guard lock(found->second->mutex);
      retired = found->second->state.retired;
    }
    // A newer lane under the same peer stays.
    if (retired) lanes_.erase(found);
  }
}

platform::runtime::Task<void> PeerSendLanes::close() {
  for (auto& [peer, lane] : lanes_) {
    {
      std::lock_guard lock(lane->mutex);
      // Dropping the holds as well as setting `closing` is needed, since run_lane retires only
      // when nothing is left to send and holders is 0.
      lane->state.holders = 0;
      lane->state.closing = true;
    }
    lane->wake.notify_one();
  }
  // The tasks own their lanes through shared pointers, so clearing the map does not cut them
  // short. Nothing should be queued afterwards, as lane_for would start a fresh lane.
  lanes_.clear();
  co_await tasks_.join_all();
}

// Does not check `retired`, so the lane returned may already have ended.
std::shared_ptr<LaneQueue> PeerSendLanes::lane(std::string_view peer) const {
  const auto found = lanes_.find(peer);
  return found == lanes_.end() ? nullptr : found->second;
}

}  // namespace korvane_client_lib::file_transfer
