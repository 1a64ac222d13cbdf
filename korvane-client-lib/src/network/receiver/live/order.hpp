#pragma once
// The live payloads of each receive session handed on in the order their sender sealed them
// (a session numbers its records from 0), whatever order the receive path finished them in:
// the readers of a connection finish streams in any order, a relay forwards what it has read
// in any order, and one sender's records may come over more than one relay connection.
//
// A payload that comes before its turn waits for the ones sealed before it, but not for
// long: each receive session's hold follows the reordering that session sees, as a
// receiver's reordering window does (RFC 8985). It starts at its floor, doubles whenever a
// payload of the session comes after its gap was given up, and shrinks back towards the
// floor while the session's gaps fill well within it; it never exceeds its limit. One
// sender's reordering (or a relay's on its path) so never lengthens another's wait. When a
// payload has waited its hold, the gap ahead of it is given up and it goes on with
// everything before it; a payload whose gap was given up goes on at once. What waits is
// bounded per identity; past the bound the session holding the most lets its first waiting
// payload go on at once, gaps and all, so a sender that holds little is not pushed out of
// order by one that holds much. A record number that already waits is ignored. Nothing else
// is dropped here but at the engine's shutdown: the replay window let every payload through
// exactly once.
//
//   ReceiveOrder order(OrderHold{});
//   std::vector<LivePayload> ready;
//   order.offer(std::move(payload), now, ready);   // ready: what goes on now, in order
//   order.expire(now, ready);                      // at order.next_deadline()

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "korvane_client_lib/network/receiver/live/lane.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane_client_lib::network::receiver::live {

// What may wait at once per identity, in payloads and in payload bytes.
inline constexpr std::size_t ORDER_HELD_LIMIT = 256;
inline constexpr std::size_t ORDER_HELD_BYTES_LIMIT = 4 * 1'049'088;
// Sessions whose turn is remembered per identity; beyond it expired sessions are forgotten,
// then the longest quiet ones that have nothing waiting.
inline constexpr std::size_t ORDER_SESSIONS_LIMIT = 1024;

struct ReceiveOrderStats {
  std::uint64_t in_turn = 0;     // went on when they came
  std::uint64_t held = 0;        // waited for an earlier one
  std::uint64_t late = 0;        // came after their gap was given up
  std::uint64_t gaps_given_up = 0;
  std::uint64_t duplicates = 0;  // a record number that already waited; ignored
};

class ReceiveOrder {
 public:
  explicit ReceiveOrder(OrderHold hold = {})
      : floor_(hold.floor), limit_(std::max(hold.limit, hold.floor)) {}

  // Appends to `ready` what goes on now, in order.
  void offer(LivePayload payload, platform::Instant now, std::vector<LivePayload>& ready);
  // Gives up the gaps ahead of every payload that has waited its hold at `now`.
  void expire(platform::Instant now, std::vector<LivePayload>& ready);
  // When the longest-waiting payload will have waited its hold; none while nothing waits.
  std::optional<platform::Instant> next_deadline();
  // Lets go of everything waiting, in no particular order (shutdown).
  std::vector<LivePayload> take_all();

  std::size_t waiting() const { return held_count_; }
  // How long a payload of `session` that comes now before its turn would wait.
  platform::Duration hold(const relay_lib::crypto::session::SessionId& session) const;
  const ReceiveOrderStats& stats() const { return stats_; }

 private:
  using SessionId = relay_lib::crypto::session::SessionId;
  struct Held {
    LivePayload payload;
    platform::Instant since;
    platform::Instant deadline;  // when its gap is given up
  };
  struct Session {
    std::uint64_t next = 0;                 // the record number whose turn it is
    std::map<std::uint64_t, Held> held;     // come before their turn, by record number
    std::size_t held_bytes = 0;
    platform::Duration hold{};              // how long one that comes now would wait
    platform::Instant expires_at{};         // the receive session's expiry
    platform::Instant last_seen{};
  };
  // Every waiting payload by the time its gap is given up, then by session and number.
  struct Due {
    platform::Instant deadline;
    SessionId session;
    std::uint64_t sequence = 0;
    auto operator<=>(const Due&) const = default;
  };

  Session& session_for(const LivePayload& payload, platform::Instant now);
  // Everything up to and including `through` goes on, then whatever follows without a gap.
  void release_through(Session& session, std::uint64_t through, platform::Instant now,
                       std::vector<LivePayload>& ready);
  // What follows without a gap goes on; a gap filled this way tunes the session's hold.
  void release_in_turn(Session& session, platform::Instant now, std::vector<LivePayload>& ready);
  // Moves the session's first held payload to `ready`; the session goes on after it.
  void take_first(Session& session, std::vector<LivePayload>& ready);
  // Past the identity's bound: the session that holds the most (in what is over) gives up
  // the gap ahead of its first waiting payload.
  void release_over_bound(platform::Instant now, std::vector<LivePayload>& ready);
  void forget_sessions(platform::Instant now);

  platform::Duration floor_;
  platform::Duration limit_;
  std::map<SessionId, Session> sessions_;
  std::set<Due> due_;
  std::size_t held_count_ = 0;
  std::size_t held_bytes_ = 0;
  ReceiveOrderStats stats_;
};

// An identity's live sink behind its receive order: what the order lets go is handed to the
// sink at once, in order, one call at a time. While payloads wait, a task of its own gives
// gaps up on time; it ends when nothing waits, and at the engine's shutdown, which drops what
// still waits.
class InOrderSink final : public LivePayloadSink, public std::enable_shared_from_this<InOrderSink> {
 public:
  // Starts the task that gives gaps up; a task it drops unstarted is started again later.
  using Spawn = std::function<void(platform::runtime::Task<void>)>;

  static std::shared_ptr<InOrderSink> create(std::shared_ptr<LivePayloadSink> sink, Spawn spawn,
                                             platform::runtime::watch::Receiver<bool> shutdown, OrderHold hold = {});
  InOrderSink(std::shared_ptr<LivePayloadSink> sink, Spawn spawn, platform::runtime::watch::Receiver<bool> shutdown,
              OrderHold hold)
      : sink_(std::move(sink)), spawn_(std::move(spawn)), shutdown_(std::move(shutdown)), order_(hold) {}

  void deliver(LivePayload payload) override;
  ReceiveOrderStats stats() const;

 private:
  // Held by the timer task's frame: the task's end, however it comes, frees the timer's place.
  struct TimerClaim {
    std::shared_ptr<InOrderSink> owner;
    bool released = false;  // the task gave the claim back itself
    explicit TimerClaim(std::shared_ptr<InOrderSink> sink) : owner(std::move(sink)) {}
    TimerClaim(TimerClaim&& other) noexcept = default;
    ~TimerClaim();
  };
  static platform::runtime::Task<void> give_up_gaps(TimerClaim claim);
  // Under lock_: hands what is ready to the sink; true when something waits and the timer
  // is now claimed, for the caller to start once the lock is released.
  bool hand_on();

  const std::shared_ptr<LivePayloadSink> sink_;
  const Spawn spawn_;
  const platform::runtime::watch::Receiver<bool> shutdown_;
  mutable std::mutex lock_;
  ReceiveOrder order_;      // under lock_
  // Under lock_: what the order released, kept between calls so that a payload in turn
  // costs no allocation.
  std::vector<LivePayload> ready_;
  bool timer_ = false;      // under lock_: a timer task is claimed
  // Under lock_: when the running timer task wakes next; none while it is not sleeping
  // towards a deadline.
  std::optional<platform::Instant> timer_due_;
  // Wakes the timer task when a hold is due before `timer_due_`.
  const platform::runtime::Notify sooner_;
};

}  // namespace korvane_client_lib::network::receiver::live
