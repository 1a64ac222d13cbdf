// The devices' fair shares of what they share: which holder a device over its share gives back
// while another device waits, and when a device is refused or may wait; a device at its share
// never ends another's flow; a device at or over its share gives its own session idle longest
// to its new holder, but never a live two-way session (a keep-alive every 25 s keeps one live);
// a device over its share gives up its oldest orphan first; a device under its share is served
// at once from a device above it, an orphan first; at or under its share, an orphan whose device
// is alive gives way to no flow, however long that device takes nothing, and one that serves
// nobody gives way at once, however fresh; and a session waiting for one place gives back at
// once a place it holds; a device's flow whose connection has completed its handshake takes the
// place of its own oldest flow whose connection has not.

#include "userspace_gateway/fair_share.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/tcp_egress.hpp"
#include "userspace_gateway/udp_sessions.hpp"

namespace mesh_vpn::userspace_gateway::fair_share_tests {
namespace {

namespace rt = platform::runtime;
using namespace fair_share;
using platform::net::IpAddr;

const IpAddr HOLDER = IpAddr::v4(10, 77, 0, 3);
const IpAddr WAITER = IpAddr::v4(10, 77, 0, 2);
const IpAddr THIRD = IpAddr::v4(10, 77, 0, 4);

// Why nothing was taken; none when a place was.
std::optional<Shortfall> shortfall(const std::expected<Permit, Shortfall>& taken) {
  if (taken) return std::nullopt;
  return taken.error();
}

// Which of `held` the gate asked back, if any.
rt::Task<std::optional<std::size_t>> asked_back(const std::vector<Permit>& held) {
  for (std::size_t index = 0; index < held.size(); ++index) {
    if (!held[index].count()) continue;
    if (co_await rt::timeout(std::chrono::milliseconds(1), held[index].recalled())) co_return index;
  }
  co_return std::nullopt;
}

// Lets the runtime's clock move on, so that what touches a permit now makes it the more recent.
rt::Task<void> clock_moves_on() { co_await rt::sleep(std::chrono::milliseconds(1)); }

// An orphan's connection with nothing left for its device: it serves nobody.
bool serves_nobody() {
  return false;
}

// `takes` takes by the waiter, one at a time, each served once the holder drops the one of
// `held` the gate asked back: which were asked, in order; what the waiter took goes to `taken`.
rt::Task<std::vector<std::size_t>> each_take_served_by_one_given_back(const Account& waiter,
                                                                      std::vector<Permit>& held, int takes,
                                                                      std::vector<Permit>& taken) {
  std::vector<std::size_t> given_back;
  for (int take = 0; take < takes; ++take) {
    auto waiting = rt::spawn(waiter.take());
    const auto index = co_await asked_back(held);
    EXPECT_TRUE(index.has_value()) << "take " << take;
    if (!index) co_return given_back;
    given_back.push_back(*index);
    held[*index] = Permit();
    auto joined = co_await rt::timeout(std::chrono::seconds(1), std::move(waiting));
    EXPECT_TRUE(joined && *joined && **joined) << "take " << take;
    if (!(joined && *joined && **joined)) co_return given_back;
    taken.push_back(std::move(***joined));
  }
  co_return given_back;
}

// Drops every one of `held` the gate asked back, as its holder would: how many.
rt::Task<std::size_t> give_back_asked(std::vector<Permit>& held) {
  std::size_t given = 0;
  while (const auto index = co_await asked_back(held)) {
    held[*index] = Permit();
    ++given;
  }
  std::erase_if(held, [](const Permit& permit) { return permit.count() == 0; });
  co_return given;
}

TEST(GatewayFairShare, ADeviceOverItsShareGivesBackItsSessionIdleLongestThenItsNewestFlow) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    const Gate gate(6, GateOptions{});
    const Account holder = gate.account(HOLDER);
    const Account waiter = gate.account(WAITER);
    // The holder takes every place: flows and sessions in this order.
    const Hold kinds[] = {Hold::Flow, Hold::Session, Hold::Session, Hold::Flow, Hold::Flow, Hold::Flow};
    std::vector<Permit> held;
    for (const Hold kind : kinds) {
      auto taken = holder.try_take(1, kind);
      CO_ASSERT_TRUE(taken.has_value());
      held.push_back(std::move(*taken));
    }
    // The first session carries traffic after the second was made: the second is idle longest.
    co_await clock_moves_on();
    held[1].touch(Direction::FromDevice);
    // The waiter's fair share is half: each of its takes waits for one place given back.
    std::vector<Permit> taken_by_waiter;
    const auto given_back = co_await each_take_served_by_one_given_back(waiter, held, 3, taken_by_waiter);
    EXPECT_EQ(given_back, (std::vector<std::size_t>{2, 1, 5}));
    // At its fair share, the waiter is refused one more; the holder, at its own, gets nothing free.
    EXPECT_EQ(shortfall(waiter.try_take()), Shortfall::Refused);
    EXPECT_EQ(shortfall(holder.try_take()), Shortfall::Refused);
    EXPECT_EQ(gate.available(), 0u);
  });
}

// A flow that ended while its connection lives on: its place stays taken, and asking for it
// gives up the connection. The oldest orphan goes first, before any session or flow, though
// older flows became orphans later; a flow asked back as it ends is given up at once.
TEST(GatewayFairShare, ADeviceOverItsShareGivesUpItsOldestOrphanBeforeItsSessionsAndFlows) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    const Gate gate(8, GateOptions{});
    const Account holder = gate.account(HOLDER);
    const Account waiter = gate.account(WAITER);
    const Hold kinds[] = {Hold::Flow, Hold::Session, Hold::Flow, Hold::Flow,
                          Hold::Flow, Hold::Flow,    Hold::Flow, Hold::Flow};
    std::vector<Permit> held;
    for (const Hold kind : kinds) {
      auto taken = holder.try_take(1, kind);
      CO_ASSERT_TRUE(taken.has_value());
      held.push_back(std::move(*taken));
    }
    std::vector<std::size_t> given_up;
    const auto orphan = [&](std::size_t index) {
      held[index].orphan([&given_up, index] { given_up.push_back(index); }, serves_nobody);
    };
    // The fourth flow's connection outlives it first, then the first flow's.
    orphan(3);
    co_await clock_moves_on();
    orphan(0);
    EXPECT_EQ(holder.held(), 8u);
    EXPECT_EQ(given_up, std::vector<std::size_t>{});
    // Each connection asked for ends, and its place with it.
    std::vector<Permit> taken_by_waiter;
    const auto given_back = co_await each_take_served_by_one_given_back(waiter, held, 3, taken_by_waiter);
    EXPECT_EQ(given_back, (std::vector<std::size_t>{3, 0, 1}));
    EXPECT_EQ(given_up, (std::vector<std::size_t>{3, 0}));
    // Then the newest flow, which ends as it is asked: its connection is given up at once.
    auto waiting = rt::spawn(waiter.take());
    CO_ASSERT_EQ(co_await asked_back(held), std::optional<std::size_t>(7));
    orphan(7);
    EXPECT_EQ(given_up, (std::vector<std::size_t>{3, 0, 7}));
    held[7] = Permit();
    auto joined = co_await rt::timeout(std::chrono::seconds(1), std::move(waiting));
    CO_ASSERT_TRUE(joined && *joined && **joined);
    EXPECT_EQ(holder.held(), 4u);
  });
}

struct AloneCase {
  const char* name;
  std::size_t waits_at_share;
  Shortfall expected;
};

TEST(GatewayFairShare, ADeviceAloneAtEveryPlaceIsRefusedUnlessItsGateLetsItWait) {
  const AloneCase cases[] = {
      {"a gate whose devices are refused at their share", 0, Shortfall::Refused},
      {"a gate whose device alone may wait for a place of its own", 1, Shortfall::Wait},
  };
  for (const AloneCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_current_thread([&]() -> rt::Task<void> {
      const Gate gate(2, GateOptions{.waits_at_share = c.waits_at_share});
      const Account alone = gate.account(HOLDER);
      auto first = alone.try_take();
      auto second = alone.try_take();
      CO_ASSERT_TRUE(first && second);
      EXPECT_EQ(shortfall(alone.try_take()), c.expected);
      if (c.expected != Shortfall::Wait) co_return;
      // The wait ends with the place its own flow gives back, and a second wait is refused.
      auto waiting = rt::spawn(alone.take());
      co_await rt::yield_now();
      EXPECT_EQ(shortfall(alone.try_take()), Shortfall::Refused);
      *first = Permit();
      auto joined = co_await rt::timeout(std::chrono::seconds(5), std::move(waiting));
      CO_ASSERT_TRUE(joined && *joined);
      EXPECT_TRUE(joined->has_value());
    });
  }
}

struct AtShareCase {
  const char* name;
  std::size_t places;
  std::vector<std::size_t> held;     // each device's flows
  std::vector<std::size_t> openers;  // the devices that open one more flow, one after the other
};

// The gateway's own TCP gate, whose device at its share may wait: a device at its share that
// opens one more flow asks no other device for a place. Places the division leaves over go to
// some devices, and a device holding one of them holds no more than its part.
TEST(GatewayFairShare, ADeviceAtItsShareWaitsForAPlaceOfItsOwnAndEndsNoFlowOfAnother) {
  const AtShareCase cases[] = {
      {"64 places, devices at 22, 21 and 21", 64, {22, 21, 21}, {1, 2, 1, 2}},
      {"3 places, devices at 2 and 1", 3, {2, 1}, {1, 0, 1, 0}},
  };
  for (const AtShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      const Gate gate(c.places, GateOptions{.waits_at_share = tcp_waits_at_share(c.places)});
      std::vector<Account> devices;
      std::vector<std::vector<Permit>> flows(c.held.size());
      for (std::size_t d = 0; d < c.held.size(); ++d) {
        devices.push_back(gate.account(IpAddr::v4(10, 77, 0, static_cast<std::uint8_t>(2 + d))));
        for (std::size_t k = 0; k < c.held[d]; ++k) {
          auto taken = devices[d].try_take();
          CO_ASSERT_TRUE(taken.has_value());
          flows[d].push_back(std::move(*taken));
        }
      }
      std::size_t others_ended = 0;
      for (const std::size_t opener : c.openers) {
        auto opening = rt::spawn(devices[opener].take());
        co_await rt::yield_now();
        for (std::size_t d = 0; d < flows.size(); ++d) {
          const std::size_t given = co_await give_back_asked(flows[d]);
          if (d != opener) others_ended += given;
        }
        // Unless another device gave one back, a flow of its own ends and the opening has its place.
        if (!opening.is_finished()) flows[opener].erase(flows[opener].begin());
        auto opened = co_await rt::timeout(std::chrono::seconds(1), std::move(opening));
        CO_ASSERT_TRUE(opened && *opened && **opened);
        flows[opener].push_back(std::move(***opened));
      }
      EXPECT_EQ(others_ended, 0u);
      std::vector<std::size_t> held;
      for (const auto& each : flows) held.push_back(each.size());
      EXPECT_EQ(held, c.held);
    });
  }
}

struct ServedCase {
  const char* name;
  std::size_t places;
  std::vector<std::size_t> flows;    // each device's live flows
  std::vector<std::size_t> orphans;  // each device's orphans besides them
  std::size_t waiter;                // the device that opens one more flow
  std::vector<std::size_t> givers;   // the devices, any one of them, that give it a place
  Hold given;                        // what they give
};

// A device under its share is served from a device above it: the places the division leaves
// over go to no more devices than there are of them, a device that holds only orphans serving
// nobody (it has vanished) has no share, and such an orphan, the device's own included, goes
// before any live flow. A device alone at every place has its own such orphans give way to its
// new flows.
TEST(GatewayFairShare, ADeviceUnderItsShareIsServedAtOnceFromADeviceAboveIt) {
  const ServedCase cases[] = {
      {"64 places, devices at 22, 22 and 20", 64, {22, 22, 20}, {0, 0, 0}, 2, {0, 1}, Hold::Flow},
      {"8 places, a vanished device's 4 orphans and a live device's 4 flows", 8, {0, 4}, {4, 0}, 1, {0},
       Hold::Orphan},
      {"8 places, a device at 5 flows and one at 2 flows and an orphan", 8, {5, 2}, {0, 1}, 1, {1}, Hold::Orphan},
      {"4 places, a device alone at 2 flows and 2 orphans", 4, {2}, {2}, 0, {0}, Hold::Orphan},
  };
  for (const ServedCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      const Gate gate(c.places, GateOptions{});
      std::vector<Account> devices;
      std::vector<std::vector<Permit>> held(c.flows.size());
      // Which device gave which kind of place.
      std::vector<std::pair<std::size_t, Hold>> given;
      for (std::size_t d = 0; d < c.flows.size(); ++d) {
        devices.push_back(gate.account(IpAddr::v4(10, 77, 0, static_cast<std::uint8_t>(2 + d))));
        for (std::size_t k = 0; k < c.orphans[d] + c.flows[d]; ++k) {
          auto taken = devices[d].try_take();
          CO_ASSERT_TRUE(taken.has_value());
          held[d].push_back(std::move(*taken));
        }
        // Its first connections outlive their flows, with nothing left for their device; the stack
        // ends one when it is asked for.
        for (std::size_t k = 0; k < c.orphans[d]; ++k) {
          auto give_up = [&held, &given, d, k] {
            given.emplace_back(d, Hold::Orphan);
            held[d][k] = Permit();
          };
          held[d][k].orphan(std::move(give_up), serves_nobody);
        }
      }
      auto opening = rt::spawn(devices[c.waiter].take());
      co_await rt::yield_now();
      // A live flow asked back ends, as its holder would end it.
      for (std::size_t d = 0; d < held.size(); ++d) {
        while (const auto index = co_await asked_back(held[d])) {
          given.emplace_back(d, Hold::Flow);
          held[d][*index] = Permit();
        }
      }
      auto opened = co_await rt::timeout(std::chrono::seconds(1), std::move(opening));
      CO_ASSERT_TRUE(opened && *opened && **opened, "the new flow is served at once");
      CO_ASSERT_EQ(given.size(), 1u);
      EXPECT_TRUE(std::ranges::find(c.givers, given.front().first) != c.givers.end()) << given.front().first;
      EXPECT_EQ(given.front().second, c.given);
      EXPECT_EQ(gate.available(), 0u);
    });
  }
}

// What an orphan's connection says of its device.
enum class Handover : std::uint8_t {
  Alive,        // its device is alive and the rest is left for it, however long it takes nothing
  NothingLeft,  // it has taken everything
  Vanishes,     // its device answers nothing from the moment the new flow comes
};

// Which holder gave its place to the new flow.
enum class Given : std::uint8_t { Nothing, Orphan };

struct OrphanCase {
  const char* name;
  std::size_t places;
  std::size_t flows;   // of the orphan's device, besides its orphan
  std::size_t others;  // flows of another device
  bool other_opens;    // the new flow is the other device's (else the orphan's device's own)
  Handover handover;
  Given given;
};

// Whether an orphan serves its device is what its connection says, however old the orphan is:
// one whose device is alive is asked back for no flow while its device is at or under its
// share, and its device keeps its share; one with nothing left, or whose device answers nothing,
// gives way at once. A device above its share while another waits gives its orphan first,
// serving or not.
TEST(GatewayFairShare, AnOrphanWhoseDeviceIsAliveGivesWayToNoFlowAtItsShareAndOneServingNobodyDoes) {
  const OrphanCase cases[] = {
      {"a device holding only its orphan, its device alive; another device's flow", 4, 0, 3, true,
       Handover::Alive, Given::Nothing},
      {"a device holding only its orphan, nothing left; another device's flow", 4, 0, 3, true,
       Handover::NothingLeft, Given::Orphan},
      {"a device holding only its orphan, its device vanishes; another device's flow", 4, 0, 3, true,
       Handover::Vanishes, Given::Orphan},
      {"a device alone at every place, its device alive; its own flow", 4, 3, 0, false, Handover::Alive,
       Given::Nothing},
      {"a device alone at every place, nothing left; its own flow", 4, 3, 0, false, Handover::NothingLeft,
       Given::Orphan},
      {"a device alone at every place, its device vanishes; its own flow", 4, 3, 0, false, Handover::Vanishes,
       Given::Orphan},
      {"a device above its share, its device alive; another device's flow", 8, 6, 1, true, Handover::Alive,
       Given::Orphan},
      {"a device above its share, nothing left; another device's flow", 8, 6, 1, true, Handover::NothingLeft,
       Given::Orphan},
  };
  for (const OrphanCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      const Gate gate(c.places, GateOptions{});
      const Account device = gate.account(HOLDER);
      const Account other = gate.account(WAITER);
      std::vector<Permit> flows;
      for (std::size_t k = 0; k < c.flows; ++k) {
        auto taken = device.try_take();
        CO_ASSERT_TRUE(taken.has_value());
        flows.push_back(std::move(*taken));
      }
      auto taken = device.try_take();
      CO_ASSERT_TRUE(taken.has_value());
      Permit orphan = std::move(*taken);
      std::vector<Permit> others;
      for (std::size_t k = 0; k < c.others; ++k) {
        auto other_taken = other.try_take();
        CO_ASSERT_TRUE(other_taken.has_value());
        others.push_back(std::move(*other_taken));
      }
      std::optional<platform::Instant> given_up_at;
      bool vanished = false;
      auto give_up = [&given_up_at, &orphan] {
        given_up_at = rt::now();
        orphan = Permit();
      };
      auto serves = [&c, &vanished] { return c.handover != Handover::NothingLeft && !vanished; };
      orphan.orphan(std::move(give_up), std::move(serves));
      // Its age alone says nothing: one whose device is alive has long taken nothing, one with
      // nothing left is fresh.
      if (c.handover != Handover::NothingLeft) co_await rt::sleep(std::chrono::minutes(10));
      vanished = c.handover == Handover::Vanishes;
      const platform::Instant opened_at = rt::now();
      auto opening = rt::spawn((c.other_opens ? other : device).take());
      co_await rt::yield_now();
      // A flow asked back ends, as its holder would end it.
      const std::optional<std::size_t> flow_asked = co_await asked_back(flows);
      if (flow_asked) flows[*flow_asked] = Permit();
      for (int pass = 0; pass < 400 && !opening.is_finished(); ++pass)
        co_await rt::sleep(std::chrono::milliseconds(10));
      bool served = false;
      if (opening.is_finished()) {
        auto opened = co_await std::move(opening);
        served = opened && *opened;
      } else {
        opening.abort();
      }
      EXPECT_EQ(served, c.given != Given::Nothing);
      EXPECT_EQ(given_up_at.has_value(), c.given == Given::Orphan);
      EXPECT_EQ(flow_asked, std::nullopt) << "a flow asked back";
      if (given_up_at) EXPECT_EQ(*given_up_at, opened_at) << "not at once";
    });
  }
}

struct OpeningCase {
  const char* name;
  bool others_opening;  // the flows still opening are the other device's (else the first device's)
  bool other_opens;     // the new flow is the other device's (else the first device's)
  bool new_opened;      // the new flow's connection has completed its handshake
  bool served;          // by the place of the oldest flow still opening
};

// A device's flow whose connection has completed its handshake takes, at once, the place of its
// own oldest flow whose connection has not (a SYN from a spoofed port holds it), said at warn;
// a new flow still opening takes no place of another still opening and is refused unsaid, to
// ask again once opened; no device's flows still opening give way to another device's flow at
// or over its share; and a device above its share gives a waiting device its oldest flow still
// opening before its newest flow.
TEST(GatewayFairShare, ADevicesOpenedFlowTakesThePlaceOfItsOwnOldestFlowStillOpening) {
  const OpeningCase cases[] = {
      {"its own flows still opening; its new flow opened", false, false, true, true},
      {"its own flows still opening; its new flow still opening", false, false, false, false},
      {"another device's flows still opening; its new flow opened", true, false, true, false},
      {"its flows still opening, above its share; another device's new flow", false, true, true, true},
  };
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      const Gate gate(4, GateOptions{.refused_line = "refused", .unopened_line = "unopened"});
      const Account device = gate.account(HOLDER);
      const Account other = gate.account(WAITER);
      const Opening opening = [] { return true; };
      const Opening opened = [] { return false; };
      // Two flows still opening, the older first, then two opened ones of the first device.
      std::vector<Permit> held;
      for (std::size_t k = 0; k < 4; ++k) {
        const bool still = k < 2;
        const Account& holder = still && c.others_opening ? other : device;
        auto taken = co_await holder.take(1, Hold::Flow, still ? opening : opened);
        CO_ASSERT_TRUE(taken.has_value());
        held.push_back(std::move(*taken));
        co_await clock_moves_on();
      }
      auto taking =
          rt::spawn((c.other_opens ? other : device).take(1, Hold::Flow, c.new_opened ? opened : opening));
      co_await rt::yield_now();
      const std::optional<std::size_t> asked = co_await asked_back(held);
      EXPECT_EQ(asked, c.served ? std::optional<std::size_t>(0) : std::nullopt);
      // A holder asked back ends, as its flow would.
      if (asked) held[*asked] = Permit();
      auto taken = co_await rt::timeout(std::chrono::seconds(1), std::move(taking));
      CO_ASSERT_TRUE(taken && *taken);
      EXPECT_EQ((*taken)->has_value(), c.served);
    });
    const auto said = [&](std::string_view text) {
      return std::ranges::any_of(log.lines(),
                                 [&](const std::string& line) { return line.find(text) != line.npos; });
    };
    EXPECT_EQ(said("unopened"), c.served);
    EXPECT_EQ(said("refused"), !c.served && c.new_opened);
  }
}

struct OwnSessionCase {
  const char* name;
  Hold hold;         // of the new holder
  bool other_waits;  // another device, under its share, waits meanwhile
};

TEST(GatewayFairShare, ADeviceAtItsShareGivesItsOwnSessionIdleLongestToItsNewHolderAtOnce) {
  const OwnSessionCase cases[] = {
      {"a new session at a gate the device fills alone", Hold::Session, false},
      {"a new session while another device waits", Hold::Session, true},
      {"a new flow while another device waits", Hold::Flow, true},
  };
  for (const OwnSessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      const Gate gate(4, GateOptions{});
      const Account holder = gate.account(HOLDER);
      std::vector<Permit> sessions;
      for (int k = 0; k < 4; ++k) {
        auto taken = holder.try_take(1, Hold::Session);
        CO_ASSERT_TRUE(taken.has_value());
        sessions.push_back(std::move(*taken));
      }
      // Idle longest: the second, then the fourth.
      co_await clock_moves_on();
      sessions[0].touch(Direction::FromDevice);
      co_await clock_moves_on();
      sessions[2].touch(Direction::FromDevice);
      const Account waiter = gate.account(WAITER);
      std::optional<rt::JoinHandle<std::optional<Permit>>> waiting;
      std::size_t own_given = 0;
      if (c.other_waits) {
        // Under its share, the other device has the holder's session idle longest asked back.
        waiting.emplace(rt::spawn(waiter.take()));
        co_await rt::yield_now();
        CO_ASSERT_EQ(co_await asked_back(sessions), std::optional<std::size_t>(1));
        own_given = 1;
      }
      auto taken = holder.try_take(1, c.hold);
      CO_ASSERT_TRUE(taken.has_value());
      // The holder's next session idle longest went for it, and nothing else.
      const std::size_t replaced = c.other_waits ? 3 : 1;
      for (std::size_t k = 0; k < sessions.size(); ++k) {
        const bool asked = (co_await rt::timeout(std::chrono::milliseconds(1), sessions[k].recalled())).has_value();
        EXPECT_EQ(asked, k == replaced || (c.other_waits && k == 1)) << k;
      }
      EXPECT_EQ(holder.held(), 4u);
      // Its place went to the new holder: the replaced session gives nothing back when it ends.
      sessions[replaced] = Permit();
      EXPECT_EQ(gate.available(), 0u);
      if (waiting) {
        EXPECT_FALSE(waiting->is_finished());
        sessions[1] = Permit();
        auto served = co_await rt::timeout(std::chrono::seconds(1), std::move(*waiting));
        CO_ASSERT_TRUE(served && *served && **served);
      }
      EXPECT_EQ(holder.held(), 4u - own_given);
    });
  }
}

// The gateway's order for a session: its table place, then its descriptor. The table place
// waits while another device holds the table; the descriptor, taken at once, is the device's
// session idle longest at the descriptor gate, the one a waiter there has asked back.
TEST(GatewayFairShare, ASessionWaitingForOnePlaceGivesBackAtOnceAPlaceItsLaterClaimTook) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    const Gate table(1, GateOptions{});
    const Gate descriptors(4, GateOptions{});
    const Account holder_table = table.account(HOLDER);
    const Account holder_descriptors = descriptors.account(HOLDER);
    auto table_taken = table.account(THIRD).try_take(1, Hold::Session);
    CO_ASSERT_TRUE(table_taken.has_value());
    std::vector<Permit> holder_flows;
    for (int k = 0; k < 2; ++k) {
      auto taken = holder_descriptors.try_take();
      CO_ASSERT_TRUE(taken.has_value());
      holder_flows.push_back(std::move(*taken));
    }
    const Account waiter = descriptors.account(WAITER);
    auto waiter_held = waiter.try_take();
    CO_ASSERT_TRUE(waiter_held.has_value());
    // The holder's new session: its table place waits, its descriptor is taken at once.
    std::vector<Claim> claims;
    auto place = Claim::make(holder_table, 1, Hold::Session);
    auto descriptor = Claim::make(holder_descriptors, 1, Hold::Session);
    CO_ASSERT_TRUE(place && descriptor);
    CO_ASSERT_TRUE(descriptor->taken() != nullptr);
    CO_ASSERT_TRUE(place->taken() == nullptr);
    claims.push_back(std::move(*place));
    claims.push_back(std::move(*descriptor));
    const rt::CancellationToken cancel;
    auto session = rt::spawn(udp_sessions::take_places(std::move(claims), cancel));
    co_await rt::yield_now();
    // The waiter, under its share, has the holder's session descriptor asked back.
    const platform::Instant asked = rt::now();
    auto served = co_await rt::timeout(std::chrono::seconds(60), waiter.take());
    CO_ASSERT_TRUE(served && *served);
    // At once: the virtual clock never moved on meanwhile.
    EXPECT_EQ(std::chrono::duration<double>(rt::now() - asked).count(), 0.0) << "seconds the waiter waited";
    auto places = co_await rt::timeout(std::chrono::seconds(1), std::move(session));
    CO_ASSERT_TRUE(places && *places);
    EXPECT_FALSE(places->value().has_value());
    EXPECT_EQ(co_await asked_back(holder_flows), std::nullopt);
  });
}

// A session's exchange, as the session path marks it: the device's datagram, then its answer.
void exchange(const Permit& session) {
  session.touch(Direction::FromDevice);
  session.touch(Direction::ToDevice);
}

// Whether the gate asked for `permit` back, without letting the clock move.
rt::Task<bool> was_asked(const Permit& permit) {
  auto asking = rt::spawn(permit.recalled());
  co_await rt::yield_now();
  co_return asking.is_finished();
}

struct LiveSessionsCase {
  const char* name;
  Hold hold;          // of the device's new holder
  bool beside_other;  // another device holds the other half of the places
  bool one_exchange;  // the device's first session carried one request and its answer only
};

// A device's sessions that carry traffic both ways again and again (a call, a game) are never
// ended for its own new flow or session: the new holder is refused, or a session of one request
// and its answer gives way.
TEST(GatewayFairShare, ADevicesLiveTwoWaySessionsNeverGiveWayToItsOwnNewHolder) {
  const LiveSessionsCase cases[] = {
      {"alone at a full gate, a new TCP flow", Hold::Flow, false, false},
      {"at its share beside another device, a new TCP flow", Hold::Flow, true, false},
      {"at its share beside another device, a new UDP session", Hold::Session, true, false},
      {"a session of one exchange among them gives way to a new TCP flow", Hold::Flow, true, true},
      {"a session of one exchange among them gives way to a new UDP session", Hold::Session, false, true},
  };
  constexpr std::size_t SESSIONS = 4;
  for (const LiveSessionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      const Gate gate(c.beside_other ? 2 * SESSIONS : SESSIONS, GateOptions{});
      const Account holder = gate.account(HOLDER);
      std::vector<Permit> sessions;
      for (std::size_t k = 0; k < SESSIONS; ++k) {
        auto taken = holder.try_take(1, Hold::Session);
        CO_ASSERT_TRUE(taken.has_value());
        sessions.push_back(std::move(*taken));
      }
      const Account other = gate.account(WAITER);
      std::vector<Permit> others;
      for (std::size_t k = 0; c.beside_other && k < SESSIONS; ++k) {
        auto taken = other.try_take();
        CO_ASSERT_TRUE(taken.has_value());
        others.push_back(std::move(*taken));
      }
      // A datagram each way every millisecond, the first session's once only and before the others.
      if (c.one_exchange) exchange(sessions[0]);
      for (int ms = 0; ms < 20; ++ms) {
        co_await clock_moves_on();
        for (std::size_t k = c.one_exchange ? 1 : 0; k < SESSIONS; ++k) exchange(sessions[k]);
      }
      auto opened = holder.try_take(1, c.hold);
      EXPECT_EQ(opened.has_value(), c.one_exchange);
      if (!c.one_exchange) EXPECT_EQ(shortfall(opened), Shortfall::Refused);
      for (std::size_t k = 0; k < SESSIONS; ++k) {
        EXPECT_EQ(co_await was_asked(sessions[k]), c.one_exchange && k == 0) << "session " << k;
      }
      for (const Permit& other : others) EXPECT_FALSE(co_await was_asked(other));
      EXPECT_EQ(holder.held(), SESSIONS);
    });
  }
}

// A live session that answers a keep-alive every 25 s stays live through a burst of its
// device's new sessions, each of one request and its answer, which give way to one another; once
// its keep-alives stop, it gives way too, but not before it has been idle for LIVE_SESSION_IDLE.
TEST(GatewayFairShare, ASessionWithAKeepAliveEvery25SecondsSurvivesABurstOfItsDevicesNewSessions) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    using namespace std::chrono_literals;
    constexpr std::size_t PLACES = 4;
    const Gate gate(PLACES, GateOptions{});
    const Account device = gate.account(HOLDER);
    auto taken = device.try_take(1, Hold::Session);
    CO_ASSERT_TRUE(taken.has_value());
    const Permit keep_alive = std::move(*taken);
    // Its handshake: two exchanges.
    exchange(keep_alive);
    co_await clock_moves_on();
    exchange(keep_alive);
    // One new session a second; a keep-alive every 25 s for 100 s, then none.
    std::vector<Permit> sessions;
    platform::Instant last_keep_alive = rt::now();
    std::optional<platform::Instant> given_way_at;
    std::size_t opened = 0;
    for (int second = 0; second < 200 && !given_way_at; ++second) {
      if (second % 25 == 0 && second < 100) {
        exchange(keep_alive);
        last_keep_alive = rt::now();
      }
      auto session = device.try_take(1, Hold::Session);
      EXPECT_TRUE(session.has_value()) << "second " << second;
      if (session) {
        exchange(*session);
        sessions.push_back(std::move(*session));
        ++opened;
      }
      // The sessions that gave way end.
      std::vector<Permit> going_on;
      for (Permit& each : sessions) {
        if (!co_await was_asked(each)) going_on.push_back(std::move(each));
      }
      sessions = std::move(going_on);
      if (co_await was_asked(keep_alive)) given_way_at = rt::now();
      co_await rt::sleep(1s);
    }
    EXPECT_GE(opened, 100u);
    CO_ASSERT_TRUE(given_way_at.has_value());
    EXPECT_GE(*given_way_at - last_keep_alive, LIVE_SESSION_IDLE);
    EXPECT_LE(*given_way_at - last_keep_alive, LIVE_SESSION_IDLE + 2s);
    EXPECT_EQ(device.held(), PLACES);
  });
}

struct ClaimCase {
  const char* name;
  Hold holder;  // what gives its place to the claim: a session that is not live, or an orphan serving nobody
};

// A dispatcher's claim takes the place of its device's own holder that gives way, but the
// holder is told only once the claim's holder is served: a claim dropped unserved (a later gate
// or budget refused it) ends nothing, and the holder keeps its place, or leaves it free should
// it end meanwhile.
TEST(GatewayFairShare, AHolderGivesItsPlaceToAClaimOnlyOnceTheClaimsHolderIsServed) {
  const ClaimCase cases[] = {
      {"the device's session of one request", Hold::Session},
      {"the device's orphan with nothing left", Hold::Orphan},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      const Gate gate(2, GateOptions{});
      const Account device = gate.account(HOLDER);
      auto giving = device.try_take(1, c.holder == Hold::Session ? Hold::Session : Hold::Flow);
      auto other = device.try_take(1, Hold::Session);
      CO_ASSERT_TRUE(giving && other);
      // The other session is live: only the first gives way.
      exchange(*other);
      co_await clock_moves_on();
      other->touch(Direction::FromDevice);
      Permit holder = std::move(*giving);
      bool given_up = false;
      if (c.holder == Hold::Orphan) holder.orphan([&given_up] { given_up = true; }, serves_nobody);
      const auto gave_way = [&]() -> rt::Task<bool> { co_return given_up || co_await was_asked(holder); };
      // Claimed and dropped, as a dispatcher drops a claim that a later gate refuses.
      {
        auto claim = Claim::make(device, 1, Hold::Session);
        CO_ASSERT_TRUE(claim && claim->taken());
      }
      EXPECT_FALSE(co_await gave_way()) << "given way to a claim dropped unserved";
      EXPECT_EQ(device.held(), 2u);
      EXPECT_EQ(gate.available(), 0u);
      // Claimed and taken: told only once served.
      auto claim = Claim::make(device, 1, Hold::Session);
      CO_ASSERT_TRUE(claim.has_value());
      auto taken = co_await std::move(*claim).take(std::chrono::seconds(1));
      CO_ASSERT_TRUE(taken.has_value());
      EXPECT_FALSE(co_await gave_way()) << "given way before the claim's holder was served";
      taken->served();
      EXPECT_TRUE(co_await gave_way());
      // Its place went to the claim: it gives nothing back when it ends.
      holder = Permit();
      EXPECT_EQ(device.held(), 2u);
      EXPECT_EQ(gate.available(), 0u);
      // A holder that ends while the claim for its place is unserved leaves its place free.
      auto unserved = Claim::make(device, 1, Hold::Session);
      CO_ASSERT_TRUE(unserved && unserved->taken());
      *taken = Permit();
      unserved.reset();
      EXPECT_EQ(device.held(), 1u);
      EXPECT_EQ(gate.available(), 1u);
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::fair_share_tests
