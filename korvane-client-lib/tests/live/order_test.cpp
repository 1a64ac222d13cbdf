// The receive order of an identity's live payloads: each session's records handed on in the
// order their sender sealed them, a gap given up after the hold, the hold following the
// reordering, late records passed at once, the bounds on what waits, and the sink's timer on
// the virtual clock.

#include <gtest/gtest.h>

#include <mutex>

#include "network/receiver/live/order.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::receiver::live {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using relay_lib::crypto::session::SessionId;

SessionId session(std::uint8_t n) {
  SessionId id{};
  id[0] = n;
  return id;
}

LivePayload record(std::uint8_t in_session, std::uint64_t sequence, std::size_t size = 8) {
  LivePayload payload;
  payload.sender = "sender";
  payload.payload.assign(size, static_cast<std::uint8_t>(sequence));
  payload.endpoint.session_id = session(in_session);
  payload.endpoint.expires_at = platform::Instant::max();
  payload.sequence = sequence;
  return payload;
}

// (session, sequence) of each payload, in order.
using Keys = std::vector<std::pair<int, std::uint64_t>>;

Keys keys_of(const std::vector<LivePayload>& payloads) {
  Keys out;
  for (const auto& payload : payloads) out.emplace_back(payload.endpoint.session_id[0], payload.sequence);
  return out;
}

const platform::Instant T0 = platform::Instant{} + 1h;

TEST(ReceiveOrder, HandsEachSessionsRecordsOnInSealedOrderWhateverOrderTheyCome) {
  struct Case {
    const char* name;
    Keys arrivals;
    Keys handed_on;
  };
  const Case cases[] = {
      {"in turn", {{1, 0}, {1, 1}, {1, 2}}, {{1, 0}, {1, 1}, {1, 2}}},
      {"one overtaken", {{1, 0}, {1, 2}, {1, 1}, {1, 3}}, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      {"reversed", {{1, 3}, {1, 2}, {1, 1}, {1, 0}}, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      {"the first waits for record 0", {{1, 1}, {1, 0}}, {{1, 0}, {1, 1}}},
      {"sessions apart", {{1, 1}, {2, 0}, {2, 1}, {1, 0}}, {{2, 0}, {2, 1}, {1, 0}, {1, 1}}},
  };
  for (const Case& c : cases) {
    ReceiveOrder order;
    std::vector<LivePayload> ready;
    for (const auto& [in_session, sequence] : c.arrivals) {
      order.offer(record(static_cast<std::uint8_t>(in_session), sequence), T0, ready);
    }
    EXPECT_EQ(keys_of(ready), c.handed_on) << c.name;
    EXPECT_EQ(order.waiting(), 0u) << c.name;
    EXPECT_EQ(order.next_deadline(), std::nullopt) << c.name;
  }
}

TEST(ReceiveOrder, AGapIsGivenUpWhenThePayloadBehindItHasWaitedItsHold) {
  ReceiveOrder order;
  const platform::Duration hold = order.hold(session(1));
  EXPECT_EQ(hold, ORDER_HOLD_FLOOR);
  std::vector<LivePayload> ready;
  order.offer(record(1, 0), T0, ready);
  order.offer(record(1, 2), T0, ready);             // record 1 is lost
  order.offer(record(1, 3), T0 + hold / 2, ready);
  order.offer(record(1, 5), T0 + hold / 2, ready);  // and record 4
  EXPECT_EQ(keys_of(ready), (Keys{{1, 0}}));
  EXPECT_EQ(order.next_deadline(), T0 + hold);

  order.expire(T0 + hold - 1ns, ready);
  EXPECT_EQ(keys_of(ready), (Keys{{1, 0}}));
  // Record 2 waited its hold: it goes on with 3; 5 still waits for 4, from when it came.
  order.expire(T0 + hold, ready);
  EXPECT_EQ(keys_of(ready), (Keys{{1, 0}, {1, 2}, {1, 3}}));
  EXPECT_EQ(order.next_deadline(), T0 + hold / 2 + hold);

  // Record 1 comes after all: it goes on at once rather than never, and the hold widens.
  order.offer(record(1, 1), T0 + hold, ready);
  EXPECT_EQ(keys_of(ready), (Keys{{1, 0}, {1, 2}, {1, 3}, {1, 1}}));
  EXPECT_EQ(order.hold(session(1)), 2 * hold);
  order.offer(record(1, 4), T0 + hold, ready);
  EXPECT_EQ(keys_of(ready), (Keys{{1, 0}, {1, 2}, {1, 3}, {1, 1}, {1, 4}, {1, 5}}));
  EXPECT_EQ(order.waiting(), 0u);
  EXPECT_EQ(order.stats().late, 1u);
  EXPECT_EQ(order.stats().gaps_given_up, 1u);
}

TEST(ReceiveOrder, TheHoldFollowsTheReorderingBetweenTheFloorAndTheLimit) {
  for (const platform::Duration limit : {ORDER_HOLD_LIMIT, platform::Duration(30ms), platform::Duration(1ms)}) {
    ReceiveOrder order(OrderHold{ORDER_HOLD_FLOOR, limit});
    const platform::Duration top = std::max(limit, ORDER_HOLD_FLOOR);
    std::vector<LivePayload> ready;
    platform::Instant now = T0;
    std::uint64_t next = 0;
    // Every gap is given up too soon: the record comes after the one it overtook had
    // waited its hold. The hold doubles each time, up to the limit.
    std::vector<platform::Duration> holds;
    for (int i = 0; i < 6; ++i) {
      order.offer(record(1, next + 1), now, ready);
      now += order.hold(session(1));
      order.expire(now, ready);
      order.offer(record(1, next), now, ready);
      holds.push_back(order.hold(session(1)));
      next += 2;
    }
    std::vector<platform::Duration> doubling;
    for (platform::Duration hold = ORDER_HOLD_FLOOR; doubling.size() < 6;) {
      hold = std::min(top, 2 * hold);
      doubling.push_back(hold);
    }
    EXPECT_EQ(holds, doubling) << limit.count();
    // Gaps that fill at once narrow it again, never below the floor.
    for (int i = 0; i < 200; ++i) {
      order.offer(record(1, next + 1), now, ready);
      order.offer(record(1, next), now, ready);
      next += 2;
    }
    EXPECT_EQ(order.hold(session(1)), ORDER_HOLD_FLOOR) << limit.count();
    EXPECT_EQ(order.waiting(), 0u);
  }
}

TEST(ReceiveOrder, WhatWaitsIsBoundedInPayloadsAndBytes) {
  {
    ReceiveOrder order;
    std::vector<LivePayload> ready;
    // Record 0 never comes; one payload past the bound lets the oldest go with its gap.
    for (std::uint64_t sequence = 1; sequence <= ORDER_HELD_LIMIT; ++sequence) order.offer(record(1, sequence), T0, ready);
    EXPECT_TRUE(ready.empty());
    EXPECT_EQ(order.waiting(), ORDER_HELD_LIMIT);
    order.offer(record(1, ORDER_HELD_LIMIT + 2), T0, ready);
    EXPECT_EQ(ready.size(), ORDER_HELD_LIMIT);
    EXPECT_EQ(ready.front().sequence, 1u);
    EXPECT_EQ(ready.back().sequence, ORDER_HELD_LIMIT);
    EXPECT_EQ(order.waiting(), 1u);
  }
  {
    ReceiveOrder order;
    std::vector<LivePayload> ready;
    const std::size_t size = ORDER_HELD_BYTES_LIMIT / 4;
    for (std::uint64_t sequence = 1; sequence <= 4; ++sequence) order.offer(record(1, sequence, size), T0, ready);
    EXPECT_TRUE(ready.empty());
    order.offer(record(2, 1, 1), T0, ready);
    EXPECT_EQ(keys_of(ready), (Keys{{1, 1}, {1, 2}, {1, 3}, {1, 4}}));
  }
}

TEST(ReceiveOrder, PastTheBoundTheSessionHoldingTheMostGivesUpItsGapNotAnother) {
  struct Case {
    const char* name;
    std::size_t flood;  // records the flooding session holds
    std::size_t size;
  };
  const Case cases[] = {
      {"payloads", ORDER_HELD_LIMIT, 8},
      {"bytes", 4, ORDER_HELD_BYTES_LIMIT / 4},
  };
  for (const Case& c : cases) {
    ReceiveOrder order;
    std::vector<LivePayload> ready;
    order.offer(record(2, 1), T0, ready);  // session 2 waits for its record 0
    // Session 1 never sends its record 0 either, and holds ever more until the bound.
    for (std::uint64_t sequence = 1; sequence <= c.flood; ++sequence) order.offer(record(1, sequence, c.size), T0, ready);
    EXPECT_FALSE(ready.empty()) << c.name;
    for (const auto& [in_session, sequence] : keys_of(ready)) EXPECT_EQ(in_session, 1) << c.name;
    // Session 2's record still waits for the one before it, and both go on in order.
    ready.clear();
    order.offer(record(2, 0), T0, ready);
    EXPECT_EQ(keys_of(ready), (Keys{{2, 0}, {2, 1}})) << c.name;
    EXPECT_EQ(order.stats().late, 0u) << c.name;
  }
}

TEST(ReceiveOrder, ARecordNumberThatAlreadyWaitsIsIgnored) {
  ReceiveOrder order;
  std::vector<LivePayload> ready;
  order.offer(record(1, 2), T0, ready);
  order.offer(record(1, 2), T0, ready);
  EXPECT_EQ(order.waiting(), 1u);
  EXPECT_EQ(order.stats().duplicates, 1u);
  order.offer(record(1, 1), T0, ready);
  order.offer(record(1, 0), T0, ready);
  EXPECT_EQ(keys_of(ready), (Keys{{1, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(order.waiting(), 0u);
  EXPECT_EQ(order.next_deadline(), std::nullopt);
}

// A sink that records what it is handed.
struct Recorded final : LivePayloadSink {
  void deliver(LivePayload payload) override {
    std::lock_guard guard(lock);
    payloads.push_back(std::move(payload));
  }
  Keys keys() const {
    std::lock_guard guard(lock);
    return keys_of(payloads);
  }
  mutable std::mutex lock;
  std::vector<LivePayload> payloads;
};

TEST(InOrderSink, ALostRecordHoldsTheOnesAfterItOnlyForTheHoldLimit) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto recorded = std::make_shared<Recorded>();
    auto [shutdown_tx, shutdown] = rt::watch::channel(false);
    auto sink = InOrderSink::create(recorded, [](rt::Task<void> task) { rt::spawn(std::move(task)).detach(); },
                                    shutdown);
    sink->deliver(record(1, 0));
    sink->deliver(record(1, 2));  // record 1 is lost
    sink->deliver(record(1, 3));
    EXPECT_EQ(recorded->keys(), (Keys{{1, 0}}));
    const platform::Instant held = rt::now();
    // Nothing else comes: the sink's own timer lets them go.
    while (recorded->keys().size() < 3) co_await rt::sleep(1ms);
    EXPECT_GE(rt::now() - held, ORDER_HOLD_FLOOR);
    EXPECT_LE(rt::now() - held, ORDER_HOLD_FLOOR + 1ms);
    EXPECT_EQ(recorded->keys(), (Keys{{1, 0}, {1, 2}, {1, 3}}));

    // The timer ended with nothing left waiting, and starts again for the next gap.
    sink->deliver(record(1, 5));
    co_await rt::sleep(ORDER_HOLD_FLOOR + 1ms);
    EXPECT_EQ(recorded->keys(), (Keys{{1, 0}, {1, 2}, {1, 3}, {1, 5}}));

    // At shutdown what waits is dropped, and nothing is handed on afterwards.
    sink->deliver(record(1, 7));
    shutdown_tx.send_replace(true);
    co_await rt::sleep(2 * ORDER_HOLD_FLOOR);
    EXPECT_EQ(recorded->keys().size(), 4u);
    EXPECT_EQ(sink->stats().held, 4u);
  });
}

TEST(InOrderSink, OneSendersReorderingNeverLengthensAnothersWait) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto recorded = std::make_shared<Recorded>();
    auto [shutdown_tx, shutdown] = rt::watch::channel(false);
    auto sink = InOrderSink::create(recorded, [](rt::Task<void> task) { rt::spawn(std::move(task)).detach(); },
                                    shutdown);
    // Session 1's records come after their gaps were given up, again and again: its hold
    // doubles up to the limit.
    std::size_t handed = 0;
    for (std::uint64_t next = 0; next < 16; next += 2) {
      sink->deliver(record(1, next + 1));
      handed += 1;
      while (recorded->keys().size() < handed) co_await rt::sleep(1ms);
      sink->deliver(record(1, next));
      handed += 1;
    }
    EXPECT_EQ(sink->stats().late, 8u);
    // Session 1 loses another record: the one after it waits session 1's long hold, and
    // the sink's timer sleeps towards its end.
    sink->deliver(record(1, 17));
    const platform::Instant held = rt::now();
    co_await rt::sleep(1ms);
    // Session 2 loses a record: the one after it waits session 2's own hold, the floor,
    // not what is left of session 1's.
    sink->deliver(record(2, 0));
    sink->deliver(record(2, 2));
    const platform::Instant held_2 = rt::now();
    while (recorded->keys().size() < handed + 2) co_await rt::sleep(1ms);
    EXPECT_LE(rt::now() - held_2, ORDER_HOLD_FLOOR + 1ms);
    EXPECT_EQ(recorded->keys().back(), (std::pair<int, std::uint64_t>{2, 2}));
    // Session 1's record still goes on at its own hold.
    while (recorded->keys().size() < handed + 3) co_await rt::sleep(1ms);
    EXPECT_GE(rt::now() - held, ORDER_HOLD_LIMIT);
    EXPECT_LE(rt::now() - held, ORDER_HOLD_LIMIT + 1ms);
    EXPECT_EQ(recorded->keys().back(), (std::pair<int, std::uint64_t>{1, 17}));
    shutdown_tx.send_replace(true);
  });
}

TEST(InOrderSink, ATimerTheEngineCannotStartIsClaimedAgainByTheNextGap) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto recorded = std::make_shared<Recorded>();
    auto [shutdown_tx, shutdown] = rt::watch::channel(false);
    bool refuse = true;
    auto sink = InOrderSink::create(
        recorded,
        [&refuse](rt::Task<void> task) {
          if (!refuse) rt::spawn(std::move(task)).detach();
        },
        shutdown);
    sink->deliver(record(1, 1));  // the task is dropped unstarted
    refuse = false;
    sink->deliver(record(1, 3));
    co_await rt::sleep(ORDER_HOLD_FLOOR + 1ms);
    EXPECT_EQ(recorded->keys(), (Keys{{1, 1}, {1, 3}}));
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::live
