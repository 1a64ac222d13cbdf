#include "network/receiver/live/order.hpp"

#include <algorithm>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network::receiver::live {

ReceiveOrder::Session& ReceiveOrder::session_for(const LivePayload& payload, platform::Instant now) {
  const SessionId& id = payload.endpoint.session_id;
  auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    if (sessions_.size() >= ORDER_SESSIONS_LIMIT) forget_sessions(now);
    // A session's first record is number 0: one that comes first waits for it.
    found = sessions_.emplace(id, Session{.hold = floor_}).first;
  }
  found->second.expires_at = payload.endpoint.expires_at;
  found->second.last_seen = now;
  return found->second;
}

platform::Duration ReceiveOrder::hold(const SessionId& session) const {
  const auto found = sessions_.find(session);
  return found == sessions_.end() ? floor_ : found->second.hold;
}

void ReceiveOrder::offer(LivePayload payload, platform::Instant now, std::vector<LivePayload>& ready) {
  Session& session = session_for(payload, now);
  const std::uint64_t sequence = payload.sequence;
  if (sequence < session.next) {
    // Its gap was given up too soon: this session's reordering is wider than its hold.
    ++stats_.late;
    session.hold = std::min(limit_, 2 * session.hold);
    ready.push_back(std::move(payload));
    return;
  }
  if (sequence == session.next) {
    ++stats_.in_turn;
    session.next = sequence + 1;
    ready.push_back(std::move(payload));
    release_in_turn(session, now, ready);
    return;
  }
  const SessionId id = payload.endpoint.session_id;
  const std::size_t bytes = payload.payload.size();
  const platform::Instant deadline = now + session.hold;
  if (!session.held.try_emplace(sequence, Held{std::move(payload), now, deadline}).second) {
    ++stats_.duplicates;
    return;
  }
  ++stats_.held;
  ++held_count_;
  held_bytes_ += bytes;
  session.held_bytes += bytes;
  due_.insert(Due{deadline, id, sequence});
  while (held_count_ > ORDER_HELD_LIMIT || held_bytes_ > ORDER_HELD_BYTES_LIMIT) release_over_bound(now, ready);
}

void ReceiveOrder::expire(platform::Instant now, std::vector<LivePayload>& ready) {
  while (!due_.empty() && due_.begin()->deadline <= now) {
    const Due due = *due_.begin();
    release_through(sessions_.at(due.session), due.sequence, now, ready);
  }
}

std::optional<platform::Instant> ReceiveOrder::next_deadline() {
  if (due_.empty()) return std::nullopt;
  return due_.begin()->deadline;
}

std::vector<LivePayload> ReceiveOrder::take_all() {
  std::vector<LivePayload> out;
  for (auto& [id, session] : sessions_) {
    for (auto& [sequence, held] : session.held) out.push_back(std::move(held.payload));
    session.held.clear();
    session.held_bytes = 0;
  }
  due_.clear();
  held_count_ = 0;
  held_bytes_ = 0;
  return out;
}

void ReceiveOrder::take_first(Session& session, std::vector<LivePayload>& ready) {
  auto node = session.held.extract(session.held.begin());
  Held& held = node.mapped();
  due_.erase(Due{held.deadline, held.payload.endpoint.session_id, node.key()});
  --held_count_;
  held_bytes_ -= held.payload.payload.size();
  session.held_bytes -= held.payload.payload.size();
  session.next = node.key() + 1;
  ready.push_back(std::move(held.payload));
}

void ReceiveOrder::release_through(Session& session, std::uint64_t through, platform::Instant now,
                                   std::vector<LivePayload>& ready) {
  if (session.held.empty() || session.held.begin()->first > through) return;
  ++stats_.gaps_given_up;
  while (!session.held.empty() && session.held.begin()->first <= through) take_first(session, ready);
  release_in_turn(session, now, ready);
}

void ReceiveOrder::release_in_turn(Session& session, platform::Instant now, std::vector<LivePayload>& ready) {
  if (session.held.empty() || session.held.begin()->first != session.next) return;
  // The gap filled: how long the first payload behind it waited tells how wide the
  // reordering is. Well within the hold, the hold shrinks a little.
  if (const platform::Duration waited = now - session.held.begin()->second.since; 2 * waited < session.hold) {
    session.hold = std::max(floor_, session.hold - session.hold / 16);
  }
  while (!session.held.empty() && session.held.begin()->first == session.next) take_first(session, ready);
}

void ReceiveOrder::release_over_bound(platform::Instant now, std::vector<LivePayload>& ready) {
  const bool by_count = held_count_ > ORDER_HELD_LIMIT;
  Session* most = nullptr;
  for (auto& [id, session] : sessions_) {
    if (session.held.empty()) continue;
    if (most == nullptr || (by_count ? session.held.size() > most->held.size() : session.held_bytes > most->held_bytes)) {
      most = &session;
    }
  }
  // Something waits whenever the bound is passed.
  release_through(*most, most->held.begin()->first, now, ready);
}

void ReceiveOrder::forget_sessions(platform::Instant now) {
  std::erase_if(sessions_, [now](const auto& entry) {
    return entry.second.held.empty() && entry.second.expires_at <= now;
  });
  while (sessions_.size() >= ORDER_SESSIONS_LIMIT) {
    auto quietest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (!it->second.held.empty()) continue;
      if (quietest == sessions_.end() || it->second.last_seen < quietest->second.last_seen) quietest = it;
    }
    if (quietest == sessions_.end()) return;  // every one has something waiting
    sessions_.erase(quietest);
  }
}

std::shared_ptr<InOrderSink> InOrderSink::create(std::shared_ptr<LivePayloadSink> sink, Spawn spawn,
                                                 platform::runtime::watch::Receiver<bool> shutdown, OrderHold hold) {
  return std::make_shared<InOrderSink>(std::move(sink), std::move(spawn), std::move(shutdown), hold);
}

void InOrderSink::deliver(LivePayload payload) {
  bool start_timer = false;
  {
    std::lock_guard guard(lock_);
    order_.offer(std::move(payload), platform::runtime::now(), ready_);
    start_timer = hand_on();
    // Another session's hold may be due long before the one the timer sleeps towards.
    if (const auto next = order_.next_deadline(); timer_due_ && next && *next < *timer_due_) {
      timer_due_ = next;
      sooner_.notify_one();  // only queues the wake-up: safe under the lock
    }
  }
  // Outside the lock: a task dropped unstarted frees its claim under it.
  if (start_timer) spawn_(give_up_gaps(TimerClaim(shared_from_this())));
}

ReceiveOrderStats InOrderSink::stats() const {
  std::lock_guard guard(lock_);
  return order_.stats();
}

bool InOrderSink::hand_on() {
  // The sink never waits, so the calls run under the lock that keeps them in order.
  for (LivePayload& payload : ready_) sink_->deliver(std::move(payload));
  ready_.clear();
  if (order_.waiting() == 0 || timer_) return false;
  timer_ = true;
  return true;
}

InOrderSink::TimerClaim::~TimerClaim() {
  if (!owner || released) return;
  std::lock_guard guard(owner->lock_);
  owner->timer_ = false;
  owner->timer_due_.reset();
}

platform::runtime::Task<void> InOrderSink::give_up_gaps(TimerClaim claim) {
  namespace rt = platform::runtime;
  InOrderSink& self = *claim.owner;
  rt::watch::Receiver<bool> shutdown = self.shutdown_;
  for (;;) {
    std::optional<platform::Instant> deadline;
    {
      std::lock_guard guard(self.lock_);
      if (!shutdown.borrow()) deadline = self.order_.next_deadline();
      self.timer_due_ = deadline;
      if (!deadline) {
        // At shutdown what waits is dropped, as the workers drop what they hold.
        (void)self.order_.take_all();
        self.timer_ = false;
        claim.released = true;
      }
    }
    if (claim.released) co_return;
    // A wake-up for a sooner hold may be one the loop has already seen: it only costs a
    // second look at the deadline.
    auto woken =
        co_await rt::select_in_order(shutdown.changed(), self.sooner_.notified(), rt::sleep_until(*deadline));
    if (woken.index() != 2) continue;
    std::lock_guard guard(self.lock_);
    self.order_.expire(rt::now(), self.ready_);
    (void)self.hand_on();  // the timer is this task
  }
}

}  // namespace korvane_client_lib::network::receiver::live
