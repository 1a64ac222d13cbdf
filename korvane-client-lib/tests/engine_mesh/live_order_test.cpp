// One sender's live packets through the test relay with many on the way at once: the relay
// forwards what it has read in any order and the receiver's readers finish streams in any
// order, yet the sink gets the packets in the order the sender sealed them; a packet lost on
// the way holds the later ones only for the hold; a sender that holds many back never pushes
// another's records out of order.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "mesh.hpp"
#include "network/receiver/live/order.hpp"
#include "platform/runtime/join_set.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::network::mesh_testing {
namespace {

constexpr std::uint32_t PACKETS = 200;
// Sent packets not yet in the sink, at most: many are on the way at once, yet a sender never
// runs so far ahead that a packet's signed timestamp goes stale on the way.
constexpr std::uint32_t ON_THE_WAY = 16;

std::vector<std::uint8_t> numbered(std::uint32_t number, std::size_t size) {
  std::vector<std::uint8_t> payload(size, 0x5a);
  std::memcpy(payload.data(), &number, sizeof number);
  return payload;
}

std::uint32_t number_of(const receiver::live::LivePayload& payload) {
  std::uint32_t number = 0;
  std::memcpy(&number, payload.payload.data(), sizeof number);
  return number;
}

struct Received {
  std::uint32_t number = 0;
  relay_lib::crypto::session::SessionId session{};
  std::uint64_t sequence = 0;
};

// What the member's sink got, in order.
std::vector<Received> received(const MeshMember& member) {
  std::lock_guard guard(member.sink->lock);
  std::vector<Received> out;
  for (const auto& payload : member.sink->delivered) {
    out.push_back(Received{number_of(payload), payload.endpoint.session_id, payload.sequence});
  }
  return out;
}

// Each session's records in the order their sender sealed them.
void expect_sealed_order(const std::vector<Received>& got) {
  std::map<relay_lib::crypto::session::SessionId, std::uint64_t> last;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto [previous, first] = last.try_emplace(got[i].session, got[i].sequence);
    if (!first) {
      EXPECT_GT(got[i].sequence, previous->second) << "payload " << i << " of " << got.size();
    }
    previous->second = got[i].sequence;
  }
}

receiver::live::ReceiveOrderStats order_stats(const MeshMember& member) {
  const auto sink = EngineInternals::live_sink(*member.engine, member.identity);
  return std::dynamic_pointer_cast<receiver::live::InOrderSink>(sink)->stats();
}

// The hold made long: nothing here is lost unless the test loses it, so every packet that
// overtook another is waited for, however loaded the machine.
TwoMemberOptions patient_device(platform::Duration hold) {
  TwoMemberOptions options;
  options.device.live_order_hold = {hold, hold};
  return options;
}

TEST(EngineLiveOrderTest, PacketsOnTheWayTogetherReachTheSinkInTheOrderTheyWereSealed) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  with_two_members(patient_device(30s), [](MeshWorld&, MeshMember& host, MeshMember& device) -> rt::Task<void> {
    // One after another: each send returns once its stream is written, so many are on the
    // way at once, each on a stream of its own.
    for (std::uint32_t i = 0; i < PACKETS; ++i) {
      CO_ASSERT_TRUE(co_await eventually([&] { return device.sink->size() + ON_THE_WAY > i; }));
      auto sent = co_await send_live(host, device, numbered(i, 1'200 + 97 * (i % 7)));
      CO_ASSERT_TRUE(sent, sent.error().message());
    }
    // Sixteen sends at a time, as the VPN's batch senders keep them: they seal in whatever
    // order they get to, and that is the order they arrive in.
    rt::JoinSet<bool> sends;
    for (std::uint32_t i = PACKETS; i < 2 * PACKETS; ++i) {
      while (sends.size() >= 16) CO_ASSERT_TRUE(*co_await sends.join_next());
      CO_ASSERT_TRUE(co_await eventually([&] { return device.sink->size() + ON_THE_WAY > i; }));
      sends.spawn([](MeshMember& from, MeshMember& to, std::vector<std::uint8_t> payload) -> rt::Task<bool> {
        auto sent = co_await send_live(from, to, std::move(payload));
        co_return sent.has_value();
      }(host, device, numbered(i, 20'000)));
    }
    while (!sends.empty()) CO_ASSERT_TRUE(*co_await sends.join_next());
    CO_ASSERT_TRUE(co_await eventually([&] { return device.sink->size() == 2 * PACKETS; }));

    const auto got = received(device);
    for (std::uint32_t i = 0; i < PACKETS; ++i) EXPECT_EQ(got[i].number, i);
    expect_sealed_order(got);
    EXPECT_EQ(order_stats(device).late, 0u);
  });
}

TEST(EngineLiveOrderTest, APacketLostOnTheWayHoldsTheLaterOnesOnlyForTheHold) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  with_two_members(patient_device(3s), [](MeshWorld&, MeshMember& host, MeshMember& device) -> rt::Task<void> {
    for (std::uint32_t i = 0; i < 40; ++i) {
      if (i == 20) {
        // Sealed and never sent: its record number never reaches the device.
        auto lost = co_await prepare_live(host, device, numbered(999, 100));
        CO_ASSERT_TRUE(lost, lost.error().message());
      }
      auto sent = co_await send_live(host, device, numbered(i, 1'200));
      CO_ASSERT_TRUE(sent, sent.error().message());
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return device.sink->size() == 40; }));
    const auto got = received(device);
    for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(got[i].number, i);
    expect_sealed_order(got);
    EXPECT_GT(got[20].sequence, got[19].sequence + 1);
    EXPECT_GE(order_stats(device).gaps_given_up, 1u);
    EXPECT_EQ(order_stats(device).late, 0u);
  });
}

TEST(EngineLiveOrderTest, ASenderHoldingManyRecordsNeverPushesAnothersOutOfOrder) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  with_two_members(patient_device(600s), [](MeshWorld& world, MeshMember& host, MeshMember& device) -> rt::Task<void> {
    MeshMember& other = world.join(world.relay());
    CO_ASSERT_TRUE(co_await eventually([&] { return other.connected() && learned_each_other(other, device); }));
    // Each sender's first record is sealed and never sent: what comes after it waits.
    for (MeshMember* sender : {&other, &host}) {
      auto lost = co_await prepare_live(*sender, device, numbered(999, 100));
      CO_ASSERT_TRUE(lost, lost.error().message());
      if (sender == &other) {
        auto sent = co_await send_live(other, device, numbered(1'000, 100));
        CO_ASSERT_TRUE(sent, sent.error().message());
        CO_ASSERT_TRUE(co_await eventually([&] { return order_stats(device).held == 1; }));
      }
    }
    // The host sends as many as the device lets wait: past the bound the host's own gap is
    // given up, and the other sender's record still waits for the one before it.
    for (std::uint32_t i = 0; i < receiver::live::ORDER_HELD_LIMIT; ++i) {
      auto sent = co_await send_live(host, device, numbered(i, 100));
      CO_ASSERT_TRUE(sent, sent.error().message());
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return device.sink->size() > 0; }));
    CO_ASSERT_TRUE(received(device).front().number < 1'000);
    CO_ASSERT_TRUE(co_await eventually([&] { return device.sink->size() == receiver::live::ORDER_HELD_LIMIT; }));
    const auto got = received(device);
    for (std::uint32_t i = 0; i < receiver::live::ORDER_HELD_LIMIT; ++i) EXPECT_EQ(got[i].number, i);
    EXPECT_EQ(order_stats(device).gaps_given_up, 1u);
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::mesh_testing
