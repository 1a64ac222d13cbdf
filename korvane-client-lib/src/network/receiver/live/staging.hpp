/*
 * Packets flow from LiveDispatch::dispatch_frame through a bounded channel into Dispatcher::loop,
 * where accept either hands each one straight to its lane's worker or stages it under a ticket.
 * Before each wait the loop settles finished work, drops expired packets and lets pump retry the
 * ready lanes. A lane that cannot proceed waits for its worker's readiness report or, lacking a
 * worker, in waiting_ until another worker ends. The maps ready_, waiting_, idle_ and deadlines_
 * mirror lane state, so while the loop runs a lane must leave through remove_lane, which keeps
 * them in step.
 */
#pragma once
// The live dispatcher of one relay connection. Classification hands it the authenticated
// live packets of each received stream; it keeps one lane per local identity, hands packets
// to at most one worker per lane, stages what cannot be handed over at once (in arrival
// order, with a deadline), serves waiting lanes in turn, drops what expires or whose sender
// session is retired, and bounds everything it holds.
//
// The dispatcher is one task that owns all its state, so nothing here is locked. Workers
// report back only through the readiness channel and the atomics of LaneReadiness. One
// sequence supplies lane generations, tickets and endpoint ids, so a notice about a lane or
// endpoint that has since been replaced finds another generation or id and does nothing.
//
//   auto dispatch = start_live_dispatch(engine, stop_signal);   // spawns the dispatcher
//   dispatch.dispatch_frame(LiveFrame<Packet>{packets, permit});  // never waits

#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvane_client_lib/identity_preview.hpp"
#include "korvane_client_lib/network/receiver/live/lane.hpp"
#include "network/receiver/live/worker.hpp"
#include "platform/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task_tracker.hpp"
#include "platform/runtime/time.hpp"
#include "platform/seeded_hash.hpp"

namespace korvane_client_lib::network::receiver {
class ClassifiedPacket;
class ReceiveHost;
}  // namespace korvane_client_lib::network::receiver

namespace korvane_client_lib::network::receiver::live {

namespace staging_detail {

// An awaitable that never completes: the stand-in for a wait whose condition is false.
struct Never {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const noexcept {}
};

// A disabled branch suspends on Never before touching the awaitable, so it can sit in a select
// without winning it. The loop relies on this: with no deadline it passes a default Instant that
// must not be slept to.
template <class Awaitable>
platform::runtime::Task<platform::runtime::await_result_t<Awaitable>> only_if(bool enabled, Awaitable awaitable) {
  if (!enabled) co_await Never{};
  co_return co_await std::move(awaitable);
}

struct LaneKey {
  std::string identity;
  std::uint64_t generation = 0;
};

// One session can be forgotten and staged again within the same lane; endpoint_id then tells the
// old watch from the new one.
struct EndpointKey {
  std::string identity;
  std::uint64_t generation = 0;
  relay_lib::crypto::session::SessionId session_id{};
  std::uint64_t endpoint_id = 0;
};

struct SessionIdHash {
  std::size_t operator()(const relay_lib::crypto::session::SessionId& id) const noexcept {
    // Copies the first sizeof(size_t) bytes, 8 on a 64-bit platform, so SessionId must hold at
    // least that many contiguous bytes.
    std::size_t hash = 0;
    std::memcpy(&hash, id.data(), sizeof(hash));  // the ids are random
    return hash;
  }
};

inline platform::runtime::Task<LaneKey> watch_lane(LaneKey key, platform::runtime::watch::Receiver<bool> live,
                                                   RetireSignal retire) {
  // A registration that ended before this task first ran is reported at once rather than waiting
  // for a change.
  if (!live.borrow()) co_return key;
  co_await platform::runtime::select(live.changed(), retire.changed());
  co_return key;
}

// Completes when the sender's session is retired or when the endpoint entry is dropped. The result
// does not say which; endpoint_completed decides by looking up the id.
inline platform::runtime::Task<EndpointKey> watch_endpoint(EndpointKey key,
                                                           platform::runtime::WaitForCancellation retired,
                                                           RetireSignal forgotten) {
  co_await platform::runtime::select(std::move(retired), forgotten.changed());
  co_return key;
}

enum class EnqueueOutcome : std::uint8_t { Busy, NoWorker, HandedOver };

}  // namespace staging_detail

struct StagingOptions {
  std::uint64_t next_sequence = 0;  // the sequence's last value; the first drawn is one more
};

// E supplies Packet and PeerSessions, the task tracker and shutdown signal, the registration,
// deadline and session look-ups used here, and the commit and delivery calls that the worker
// makes.
template <class E>
class Dispatcher {
 public:
  using Packet = typename E::Packet;
  using PeerSessions = typename E::PeerSessions;
  using Frame = LiveFrame<Packet>;

  // The engine must not be null: its tracker and shutdown signal are taken here. Afterwards a weak
  // reference is kept, so the dispatcher does not hold the engine alive.
  Dispatcher(const std::shared_ptr<E>& engine, platform::runtime::watch::Receiver<bool> closed,
             std::shared_ptr<LiveDispatchStats> stats, StagingOptions options)
      : engine_(engine),
        tracker_(engine->task_tracker()),
        shutdown_(engine->subscribe_shutdown()),
        closed_(std::move(closed)),
        readiness_(platform::runtime::mpsc::channel<std::shared_ptr<LaneReadiness>>(READINESS_CAPACITY)),
        stats_(std::move(stats)),
        next_sequence_(options.next_sequence) {}

  static platform::runtime::Task<void> run(std::unique_ptr<Dispatcher> self,
                                           platform::runtime::mpsc::Receiver<Frame> frames) {
    co_await self->loop(frames);
    self->stats_->ended.store(true);
    frames.close();  // queued frames go with their packets and permit shares
    { auto dropped = std::move(frames); }
    // Dropped lanes close their worker queues and retire watches, so every worker ends at
    // its next wait; they are let end rather than cancelled, so that a delivery under way
    // reports how it ended.
    self->lanes_.clear();
    // The dispatcher must outlive this wait, since workers_ is its member. Readiness reports are
    // no longer read here; workers post them with try_send, so a full channel does not hold up
    // their exit.
    while (!self->workers_.empty()) {
      auto joined = co_await self->workers_.join_next();
      (void)joined;
    }
    self.reset();
  }

 private:
  using EnqueueOutcome = staging_detail::EnqueueOutcome;
  using LaneKey = staging_detail::LaneKey;
  using EndpointKey = staging_detail::EndpointKey;
  using SessionId = relay_lib::crypto::session::SessionId;

  struct StagedEndpoint {
    RetireWatch retire;  // dropping it completes the endpoint's watch
    std::uint64_t id = 0;
    std::set<std::uint64_t> tickets;
  };

  // The permit copy keeps the frame's share taken until this packet is handed over or dropped, so
  // a frame with one packet left in staging still holds its permit.
  struct StagedDelivery {
    Packet packet;
    platform::Instant deadline;
    PermitHolder frame_permit;
  };

  // create_lane fills this aggregate by position, so a new or moved field must be matched there.
  // worker and byte_budget are set together; ready_ticket and waiting_ticket repeat the lane's
  // keys in ready_ and waiting_.
  struct Lane {
    std::optional<std::uint64_t> ready_ticket;
    std::optional<std::uint64_t> waiting_ticket;
    PeerSessions session_manager;
    platform::runtime::watch::Receiver<bool> live;
    std::shared_ptr<LaneReadiness> readiness;
    std::unordered_map<SessionId, StagedEndpoint, staging_detail::SessionIdHash> endpoints;
    RetireWatch retire;
    std::optional<platform::runtime::mpsc::Sender<Delivery<Packet>>> worker;
    std::map<std::uint64_t, StagedDelivery> staged;
    std::optional<platform::runtime::Semaphore> byte_budget;

    std::uint64_t generation() const { return readiness->generation; }
  };

  platform::runtime::Task<void> loop(platform::runtime::mpsc::Receiver<Frame>& frames) {
    namespace rt = platform::runtime;
    using staging_detail::only_if;
    for (;;) {
      if (shutdown_.borrow() || stopped_) co_return;
      // The order matters: ended workers and completed watches are settled first, then expired
      // packets go, so pump does not hand over a packet that either step would have dropped.
      drain_events();
      expire();
      pump();
      if (stopped_) co_return;
      const std::optional<platform::Instant> wake =
          deadlines_.empty() ? std::nullopt : std::optional(deadlines_.begin()->first.first);
      // The position of each branch is its case number in the switch below, so both must change
      // together. Signals and bookkeeping stand ahead of frames.recv(), so when several are ready,
      // new packets meet state that is up to date.
      auto event = co_await rt::select_in_order(
          shutdown_.changed(), closed_.changed(), readiness_.second.recv(),
          only_if(!workers_.empty(), workers_.join_next_with_id()),
          only_if(!lane_watches_.empty(), lane_watches_.join_next()),
          only_if(!endpoint_watches_.empty(), endpoint_watches_.join_next()), frames.recv(),
          only_if(wake.has_value(), rt::sleep_until(wake.value_or(platform::Instant{}))));
      switch (event.index()) {
        case 0:
        case 1: co_return;
        case 2:
          if (auto& report = std::get<2>(event)) readiness_changed(**report);
          break;
        case 3:
          if (auto& joined = std::get<3>(event)) worker_joined(joined->first, joined->second);
          break;
        case 4:
          if (auto& watched = std::get<4>(event); watched && *watched) lane_watch_completed(**watched);
          break;
        case 5:
          if (auto& watched = std::get<5>(event); watched && *watched) endpoint_completed(**watched);
          break;
        case 6: {
          auto& frame = std::get<6>(event);
          if (!frame) co_return;  // every LiveDispatch is gone
          receive_frame(std::move(*frame));
          break;
        }
        default: break;  // a deadline: expire() runs next
      }
    }
  }

  // Starting from UINT64_MAX - 1, one call returns UINT64_MAX and the next returns nothing and
  // stops the dispatcher. Wrapping would reuse old generations and sort new tickets ahead of old
  // ones.
  std::optional<std::uint64_t> sequence() {
    if (next_sequence_ == UINT64_MAX) {
      VLOG_ERROR(STAGING_TARGET, "Live receive sequence exhausted");
      stopped_ = true;
      return std::nullopt;
    }
    return ++next_sequence_;
  }

  // The pointer survives adding or removing other lanes, since unordered_map keeps its elements in
  // place, but not remove_lane for this identity.
  Lane* find_lane(const std::string& identity) {
    auto found = lanes_.find(identity);
    return found == lanes_.end() ? nullptr : &found->second;
  }
  Lane* find_lane(const std::string& identity, std::uint64_t generation) {
    Lane* lane = find_lane(identity);
    return lane != nullptr && lane->generation() == generation ? lane : nullptr;
  }

  void receive_frame(Frame frame) {
    // Packets are judged one by one: if the second of three is refused, the first and third still
    // go through and refused grows by one.
    for (Packet& packet : frame.packets) {
      std::optional<Packet> slot(std::move(packet));
      if (auto accepted = accept(slot, frame.permit); !accepted) {
        stats_->refused.fetch_add(1);
        VLOG_WARN(STAGING_TARGET, "Authenticated live receive refused", {"error", accepted.error()});
      }
    }
  }

  std::expected<void, std::string> accept(std::optional<Packet>& slot, const PermitHolder& permit) {
    const std::shared_ptr<E> engine = engine_.lock();
    if (!engine) return std::unexpected(std::string("live receive engine stopped"));
    const std::string identity = slot->identity();
    auto registration = engine->live_registration(identity);
    if (!registration) return std::unexpected(std::string("live receive identity removed"));
    // Compares the session managers by address: a packet classified under an earlier registration
    // of the same identity is refused even though the name matches.
    if (registration->peer_sessions.get() != slot->peer_sessions().get()) {
      return std::unexpected(std::string("live receive identity changed"));
    }
    // The packet matches the current registration but the lane does not, so the lane dates from an
    // earlier one. It goes, with everything it staged, before a new lane is made.
    if (Lane* stale = find_lane(identity); stale && stale->session_manager.get() != registration->peer_sessions.get()) {
      remove_lane(identity);
    }
    if (find_lane(identity) == nullptr) {
      if (auto created = create_lane(identity, std::move(*registration)); !created) return created;
    }
    if (!find_lane(identity)->staged.empty()) {
      // Behind what is staged already: arrival order holds per identity.
      if (auto staged = stage(*engine, identity, slot, permit); !staged) return staged;
      mark_ready(identity);
      return {};
    }
    // No deadline is passed on the direct path; the worker then commits without a timeout and
    // bounds the data-packet handler by the deadline that commit_live returns.
    const EnqueueOutcome outcome = enqueue(identity, slot, std::nullopt);
    if (outcome == EnqueueOutcome::HandedOver) {
      stats_->handed_directly.fetch_add(1);
      return {};
    }
    if (!slot) return std::unexpected(std::string("live receive pending ownership lost"));
    // Staging comes before blocked(): it takes the lane out of idle_, so the reclaim that
    // blocked() may start cannot pick this lane.
    if (auto staged = stage(*engine, identity, slot, permit); !staged) return staged;
    blocked(identity, outcome);
    return {};
  }

  std::expected<void, std::string> create_lane(const std::string& identity, LiveRegistration<PeerSessions> registration) {
    const auto generation = sequence();
    if (!generation) return std::unexpected(std::string("live receive sequence exhausted"));
    auto [retire, retire_signal] = platform::runtime::watch::channel<std::monostate>({});
    lane_watches_.spawn(staging_detail::watch_lane(LaneKey{identity, *generation}, registration.live,
                                                   std::move(retire_signal)));
    auto readiness = std::make_shared<LaneReadiness>(std::make_shared<const std::string>(identity), *generation);
    lanes_.emplace(identity, Lane{std::nullopt, std::nullopt, std::move(registration.peer_sessions),
                                  std::move(registration.live), std::move(readiness), {}, std::move(retire),
                                  std::nullopt, {}, std::nullopt});
    stats_->lanes_created.fetch_add(1);
    return {};
  }

  // Each check that can refuse the packet comes before the lane is changed, so a refusal leaves
  // the packet in slot and no partial entry behind.
  std::expected<void, std::string> stage(E& engine, const std::string& identity, std::optional<Packet>& slot,
                                         const PermitHolder& permit) {
    const auto signed_deadline = engine.signed_deadline(slot->signed_timestamp_ns());
    if (!signed_deadline) return std::unexpected(to_string(signed_deadline.error()));
    const platform::Instant own = slot->receive_deadline();
    // The earlier limit wins: with 5 s left on the packet and 3 s by its signed timestamp, it
    // expires in 3 s.
    const platform::Instant deadline = own < *signed_deadline ? own : *signed_deadline;
    const auto ticket = sequence();
    if (!ticket) return std::unexpected(std::string("live receive sequence exhausted"));
    Lane* lane = find_lane(identity);
    if (lane == nullptr) return std::unexpected(std::string("live receive lane removed"));
    const SessionId session_id = slot->session_id();
    // One watch serves all staged packets of a session in this lane; later packets just add their
    // ticket.
    if (auto endpoint = lane->endpoints.find(session_id); endpoint != lane->endpoints.end()) {
      endpoint->second.tickets.insert(*ticket);
    } else {
      auto retired = engine.receive_session_retired(*slot);
      if (!retired) return std::unexpected(to_string(retired.error()));
      const auto endpoint_id = sequence();
      if (!endpoint_id) return std::unexpected(std::string("live receive sequence exhausted"));
      auto [retire, forgotten] = platform::runtime::watch::channel<std::monostate>({});
      endpoint_watches_.spawn(staging_detail::watch_endpoint(
          EndpointKey{identity, lane->generation(), session_id, *endpoint_id}, std::move(*retired), std::move(forgotten)));
      lane->endpoints.emplace(session_id, StagedEndpoint{std::move(retire), *endpoint_id, {*ticket}});
    }
    // A lane holding staged packets must not be reclaimed.
    idle_.erase({lane->generation(), identity});
    lane->staged.emplace(*ticket, StagedDelivery{std::move(*slot), deadline, permit});
    slot.reset();
    // The ticket keeps the key unique: two packets due at the same instant, with tickets 7 and 9,
    // have separate entries and expire in that order.
    deadlines_.emplace(std::pair(deadline, *ticket), identity);
    stats_->staged.fetch_add(1);
    return {};
  }

  // Tries to hand the packet in `slot` to the lane's worker, starting one when the lane has
  // none. The packet leaves `slot` only when it is handed over.
  EnqueueOutcome enqueue(const std::string& identity, std::optional<Packet>& slot,
                         std::optional<platform::Instant> deadline) {
    if (!slot) return EnqueueOutcome::Busy;
    Lane* lane = find_lane(identity);
    if (lane == nullptr) return EnqueueOutcome::NoWorker;
    const std::size_t bytes = slot->bytes();
    if (lane->worker) {
      auto place = lane->worker->try_reserve();
      if (!place) {
        // The second try closes a race with the worker, which frees a place and then reads wanted.
        // If it did both before this store, no report would come, but the retry finds the place;
        // if it reads wanted afterwards, it sees true and reports. The byte budget below needs the
        // same recheck.
        lane->readiness->wanted.store(true);
        place = lane->worker->try_reserve();
        if (!place) return EnqueueOutcome::Busy;
      }
      auto byte_permit = lane->byte_budget->try_acquire(bytes);
      if (!byte_permit) {
        lane->readiness->wanted.store(true);
        byte_permit = lane->byte_budget->try_acquire(bytes);
        if (!byte_permit) return EnqueueOutcome::Busy;  // the queue place goes back with `place`
      }
      // Counted before the send: the worker lowers in_flight after the delivery and could
      // otherwise do so before it was raised, or report idle with this packet queued.
      lane->readiness->in_flight.fetch_add(1);
      idle_.erase({lane->generation(), identity});
      std::move(*place).send(Delivery<Packet>{std::move(*slot), deadline, std::move(*byte_permit)});
      slot.reset();
      return EnqueueOutcome::HandedOver;
    }

    // Both limits still count workers whose lanes are gone: workers_ until the task is joined, the
    // semaphore until the worker drops its permit.
    if (workers_.size() >= MAX_WORKERS) return EnqueueOutcome::NoWorker;
    auto worker_slot = worker_slots_.try_acquire();
    if (!worker_slot) return EnqueueOutcome::NoWorker;
    platform::runtime::Semaphore byte_budget(WORKER_BYTE_BUDGET);
    auto byte_permit = byte_budget.try_acquire(bytes);
    if (!byte_permit) return EnqueueOutcome::Busy;
    auto [queue, deliveries] = platform::runtime::mpsc::channel<Delivery<Packet>>(WORKER_QUEUE_CAPACITY);
    auto place = queue.try_reserve();
    if (!place) return EnqueueOutcome::Busy;
    // The first delivery is counted and queued before the task exists, so the worker does not
    // start by reporting idle.
    lane->readiness->in_flight.fetch_add(1);
    std::move(*place).send(Delivery<Packet>{std::move(*slot), deadline, std::move(*byte_permit)});
    slot.reset();

    // The context owns the slot permit and its own retire subscription: the slot comes back when
    // the worker ends, and dropping the lane's watch wakes it.
    WorkerContext<E> context{engine_,         lane->readiness,          readiness_.first,
                             lane->live,      shutdown_,                closed_,
                             lane->retire.subscribe(), std::move(*worker_slot)};
    lane->worker.emplace(std::move(queue));
    lane->byte_budget.emplace(std::move(byte_budget));
    const std::uint64_t task = workers_.insert_with_id(
        tracker_.spawn(run_worker<E>(std::move(context), std::move(deliveries))));
    // worker_joined stops the dispatcher when a task has no entry here, so the entry is made right
    // after the spawn, with no wait between.
    worker_lanes_.insert_or_assign(task, LaneKey{identity, lane->generation()});
    stats_->workers_started.fetch_add(1);
    return EnqueueOutcome::HandedOver;
  }

  // After NoWorker the lane takes a place in waiting_ and one idle lane, if there is one, gives up
  // its worker. A lane that already has a waiting_ticket keeps its earlier place.
  void blocked(const std::string& identity, EnqueueOutcome outcome) {
    // Busy: the lane's worker reports readiness once it has room (wanted was set).
    if (outcome != EnqueueOutcome::NoWorker) return;
    Lane* lane = find_lane(identity);
    if (lane == nullptr || lane->waiting_ticket) return;
    const auto ticket = sequence();
    if (!ticket) return;
    lane->waiting_ticket = *ticket;
    waiting_.emplace(*ticket, LaneKey{identity, lane->generation()});
    reclaim_idle();
  }

  // Serves the ready lanes, one staged packet per lane per turn.
  void pump() {
    while (!ready_.empty() && !stopped_) {
      // The lowest ticket goes first and a served lane draws a new one, so turns rotate: with A at
      // 10 and B at 11, A hands over one packet and, with more staged, returns at 12, after B.
      const LaneKey key = std::move(ready_.extract(ready_.begin()).mapped());
      Lane* lane = find_lane(key.identity, key.generation);
      if (lane == nullptr) continue;
      lane->ready_ticket.reset();
      if (lane->staged.empty()) continue;
      auto node = lane->staged.extract(lane->staged.begin());
      const std::uint64_t ticket = node.key();
      StagedDelivery& staged = node.mapped();
      const SessionId session_id = staged.packet.session_id();
      std::optional<Packet> slot(std::move(staged.packet));
      const EnqueueOutcome outcome = enqueue(key.identity, slot, staged.deadline);
      if (outcome == EnqueueOutcome::HandedOver) {
        stats_->handed_from_staging.fetch_add(1);
        deadlines_.erase(std::pair(staged.deadline, ticket));
        forget_endpoint(key.identity, session_id, ticket);
        mark_ready(key.identity);
        continue;  // the node, with its frame permit share, goes here
      }
      if (!slot) {
        VLOG_ERROR(STAGING_TARGET, "Live receive pending ownership lost");
        stopped_ = true;
        return;
      }
      staged.packet = std::move(*slot);
      // Goes back under its old ticket, so it is again first in the lane; its entry in deadlines_
      // was left in place for this case.
      lane->staged.insert(std::move(node));
      blocked(key.identity, outcome);
    }
  }

  // Does nothing for a lane that already has a turn, waits for a worker slot or has nothing
  // staged. A lane therefore holds at most one ticket across ready_ and waiting_.
  void mark_ready(const std::string& identity) {
    Lane* lane = find_lane(identity);
    if (lane == nullptr || lane->ready_ticket || lane->waiting_ticket || lane->staged.empty()) return;
    const auto ticket = sequence();
    if (!ticket) return;
    lane->ready_ticket = *ticket;
    ready_.emplace(*ticket, LaneKey{identity, lane->generation()});
  }

  void readiness_changed(LaneReadiness& report) {
    // Cleared before the state is read: signal_readiness stays silent while queued is set, so a
    // change after this point can send a fresh report.
    report.queued.store(false);
    const std::string& identity = *report.identity;
    if (Lane* lane = find_lane(identity, report.generation);
        lane && lane->readiness->in_flight.load() == 0 && lane->staged.empty()) {
      idle_.emplace(report.generation, identity);
      if (!waiting_.empty()) reclaim_idle();
    }
    // The lane is looked up afresh, since reclaim_idle may just have removed it.
    mark_ready(identity);
  }

  // Removes the idle lane that went idle first, freeing its worker's slot.
  void reclaim_idle() {
    if (idle_.empty()) return;
    // Copied because the next line destroys the entry. idle_ sorts by generation, so with
    // generations 3 and 8 idle, lane 3 goes. Its slot returns once the worker has ended, and
    // worker_joined then lets a waiting lane try.
    const auto [generation, identity] = *idle_.begin();
    idle_.erase(idle_.begin());
    if (find_lane(identity, generation) != nullptr) remove_lane(identity);
  }

  void staging_changed(const std::string& identity) {
    Lane* lane = find_lane(identity);
    if (lane == nullptr) return;
    if (!lane->staged.empty()) {
      mark_ready(identity);
      return;
    }
    // The ticket and its map entry must go together; a ticket left behind without an entry would
    // make mark_ready skip this lane from then on.
    if (lane->ready_ticket) ready_.erase(*std::exchange(lane->ready_ticket, std::nullopt));
    if (lane->waiting_ticket) waiting_.erase(*std::exchange(lane->waiting_ticket, std::nullopt));
    lane->readiness->wanted.store(false);
    // With no worker and nothing staged the lane has no work left; a later packet creates a new
    // one.
    if (!lane->worker) {
      remove_lane(identity);
    } else if (lane->readiness->in_flight.load() == 0) {
      idle_.emplace(lane->generation(), identity);
      if (!waiting_.empty()) reclaim_idle();
    }
  }

  void expire() {
    const platform::Instant now = platform::runtime::now();
    while (!deadlines_.empty() && deadlines_.begin()->first.first <= now) {
      // The extracted node owns the identity string used below, so the string outlives the entry
      // even when staging_changed removes the lane.
      auto entry = deadlines_.extract(deadlines_.begin());
      const std::uint64_t ticket = entry.key().second;
      const std::string& identity = entry.mapped();
      Lane* lane = find_lane(identity);
      if (lane == nullptr) continue;
      auto staged = lane->staged.extract(ticket);
      if (staged.empty()) continue;
      forget_endpoint(identity, staged.mapped().packet.session_id(), ticket);
      stats_->expired.fetch_add(1);
      VLOG_WARN(STAGING_TARGET, "Live receive expired in staging", {"identity", identity_preview(identity)});
      staging_changed(identity);
    }
  }

  void forget_endpoint(const std::string& identity, const SessionId& session_id, std::uint64_t ticket) {
    Lane* lane = find_lane(identity);
    if (lane == nullptr) return;
    auto endpoint = lane->endpoints.find(session_id);
    if (endpoint == lane->endpoints.end()) return;
    endpoint->second.tickets.erase(ticket);
    if (endpoint->second.tickets.empty()) lane->endpoints.erase(endpoint);  // completes its watch
  }

  void endpoint_completed(const EndpointKey& key) {
    Lane* lane = find_lane(key.identity, key.generation);
    if (lane == nullptr) return;
    auto endpoint = lane->endpoints.find(key.session_id);
    // A watch that completed because its endpoint was forgotten finds none, or a newer one.
    if (endpoint == lane->endpoints.end() || endpoint->second.id != key.endpoint_id) return;
    // Moved out so that the ticket list survives the erase. With tickets 5 and 8 from this session
    // and 6 from another, 5 and 8 are dropped and 6 keeps its place.
    const StagedEndpoint retired = std::move(endpoint->second);
    lane->endpoints.erase(endpoint);
    for (const std::uint64_t ticket : retired.tickets) {
      auto staged = lane->staged.extract(ticket);
      if (!staged.empty()) deadlines_.erase(std::pair(staged.mapped().deadline, ticket));
    }
    VLOG_WARN(ENDPOINTS_TARGET, "Live receive staged endpoint retired", {"identity", identity_preview(key.identity)});
    staging_changed(key.identity);
  }

  // A watch that ended because its lane was removed finds no lane of that generation. A match
  // means that the registration itself changed or ended.
  void lane_watch_completed(const LaneKey& key) {
    if (find_lane(key.identity, key.generation) != nullptr) remove_lane(key.identity);
  }

  // Runs for each joined worker, whatever ended it. A lane that is still present has lost its
  // worker, so it is removed along with its staged packets.
  void worker_joined(std::uint64_t task, const std::expected<void, platform::runtime::JoinError>& outcome) {
    if (!outcome) {
      if (outcome.error().is_cancelled()) {
        VLOG_WARN(STAGING_TARGET, "Live receive identity worker cancelled");
      } else {
        VLOG_ERROR(STAGING_TARGET, "Live receive identity worker panicked");
      }
    }
    auto owner = worker_lanes_.find(task);
    if (owner == worker_lanes_.end()) {
      VLOG_ERROR(STAGING_TARGET, "Live receive worker ownership missing");
      stopped_ = true;
      return;
    }
    const LaneKey key = std::move(owner->second);
    worker_lanes_.erase(owner);
    if (find_lane(key.identity, key.generation) != nullptr) remove_lane(key.identity);
    // One waiting lane is released per ended worker.
    if (waiting_.empty()) return;
    const LaneKey next = std::move(waiting_.extract(waiting_.begin()).mapped());
    if (Lane* lane = find_lane(next.identity, next.generation)) {
      // Must be cleared first, because mark_ready skips a lane that still has a waiting_ticket.
      // The lane then goes through pump, which tries for the freed slot.
      lane->waiting_ticket.reset();
      mark_ready(next.identity);
    }
  }

  // Everything that has already happened, without waiting.
  void drain_events() {
    while (auto joined = workers_.try_join_next_with_id()) worker_joined(joined->first, joined->second);
    while (auto report = readiness_.second.try_recv()) readiness_changed(**report);
    while (auto watched = lane_watches_.try_join_next()) {
      if (*watched) lane_watch_completed(**watched);
    }
    while (auto watched = endpoint_watches_.try_join_next()) {
      if (*watched) endpoint_completed(**watched);
    }
  }

  void remove_lane(const std::string& identity) {
    // The extracted node keeps the lane alive while its entries are taken out of the side maps.
    // Callers must not use a Lane pointer for this identity afterwards. The worker_lanes_ entry
    // stays, because worker_joined still needs it.
    auto node = lanes_.extract(identity);
    if (node.empty()) return;
    Lane& lane = node.mapped();
    idle_.erase({lane.generation(), identity});
    if (lane.ready_ticket) ready_.erase(*lane.ready_ticket);
    if (lane.waiting_ticket) waiting_.erase(*lane.waiting_ticket);
    for (const auto& [ticket, staged] : lane.staged) deadlines_.erase(std::pair(staged.deadline, ticket));
    stats_->lanes_removed.fetch_add(1);
    // The lane goes with the node: its worker queue closes, its retire watches complete.
  }

  std::weak_ptr<E> engine_;
  platform::runtime::TaskTracker tracker_;
  platform::runtime::watch::Receiver<bool> shutdown_;
  platform::runtime::watch::Receiver<bool> closed_;
  // The dispatcher keeps a sender of its own, so the channel stays open while no worker is
  // running.
  std::pair<platform::runtime::mpsc::Sender<std::shared_ptr<LaneReadiness>>,
            platform::runtime::mpsc::Receiver<std::shared_ptr<LaneReadiness>>>
      readiness_;
  std::shared_ptr<LiveDispatchStats> stats_;
  platform::runtime::Semaphore worker_slots_{MAX_WORKERS};
  std::unordered_map<std::string, Lane, platform::SeededHash, std::equal_to<>> lanes_;
  platform::runtime::JoinSet<void> workers_;
  std::unordered_map<std::uint64_t, LaneKey> worker_lanes_;
  platform::runtime::JoinSet<LaneKey> lane_watches_;
  platform::runtime::JoinSet<EndpointKey> endpoint_watches_;
  // Lanes that pump should try, while waiting_ holds those that found no worker slot. Both are
  // keyed by ticket, so begin() is the oldest request.
  std::map<std::uint64_t, LaneKey> ready_;
  std::map<std::uint64_t, LaneKey> waiting_;
  std::set<std::pair<std::uint64_t, std::string>> idle_;
  // Covers the staged packets of all lanes, earliest deadline first; each way out of staging has
  // to erase the packet's entry.
  std::map<std::pair<platform::Instant, std::uint64_t>, std::string> deadlines_;
  std::uint64_t next_sequence_;
  bool stopped_ = false;
};

// The handle the connection's receive task keeps; dropping every copy ends the dispatcher.
template <class Packet>
class LiveDispatch {
 public:
  LiveDispatch(platform::runtime::mpsc::Sender<LiveFrame<Packet>> frames, std::shared_ptr<const LiveDispatchStats> stats)
      : frames_(std::move(frames)), stats_(std::move(stats)) {}

  // Never waits. A frame without packets is dropped at once (its permit share with it).
  std::expected<void, std::string_view> dispatch_frame(LiveFrame<Packet> frame) const {
    if (frame.packets.empty()) return {};
    auto sent = frames_.try_send(std::move(frame));
    if (sent) return {};
    // The channel holds as many frames as the receive task has reader permits.
    if (sent.error().kind == platform::runtime::mpsc::TrySendErrorKind::Full) {
      return std::unexpected(std::string_view("live frame ownership capacity invariant failed"));
    }
    return std::unexpected(std::string_view("live receive dispatcher stopped"));
  }

  // Stays readable after the dispatcher has ended, since the handle shares ownership of the
  // counters.
  const LiveDispatchStats& stats() const { return *stats_; }

 private:
  platform::runtime::mpsc::Sender<LiveFrame<Packet>> frames_;
  std::shared_ptr<const LiveDispatchStats> stats_;
};

// Creates the dispatcher of one relay connection and starts its task among the engine's
// receive tasks. `closed` is the connection's stop signal.
template <class E>
LiveDispatch<typename E::Packet> start_live_dispatch(const std::shared_ptr<E>& engine,
                                                     platform::runtime::watch::Receiver<bool> closed,
                                                     StagingOptions options = {}) {
  auto stats = std::make_shared<LiveDispatchStats>();
  auto [frames, received] = platform::runtime::mpsc::channel<LiveFrame<typename E::Packet>>(FRAME_CAPACITY);
  auto dispatcher = std::make_unique<Dispatcher<E>>(engine, std::move(closed), stats, options);
  // run takes ownership of the dispatcher and destroys it once its workers have ended, so nothing
  // here may keep a pointer to it.
  engine->track_receiver_task(Dispatcher<E>::run(std::move(dispatcher), std::move(received)));
  return LiveDispatch<typename E::Packet>(std::move(frames), std::move(stats));
}

// The dispatcher over the network engine's receive host, built once in the library rather
// than in every file that starts one; the template above serves other hosts.
LiveDispatch<ClassifiedPacket> start_live_dispatch(const std::shared_ptr<ReceiveHost>& engine,
                                                   platform::runtime::watch::Receiver<bool> closed,
                                                   StagingOptions options = {});

}  // namespace korvane_client_lib::network::receiver::live
