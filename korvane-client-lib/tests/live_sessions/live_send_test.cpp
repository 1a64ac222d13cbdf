// Live packets between a host and a device stack through the test relay: peer sessions set
// up over command 37, packets both ways with the relay opening each hop layer, a
// duplicated packet, a session change while a packet waits for credit.

#include <gtest/gtest.h>

#include <algorithm>

#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "two_stacks.hpp"

namespace korvane_client_lib::live_sessions_testing {
namespace {

std::size_t relay_messages(const test_relay::TestRelay& relay, test_relay::MessageKind kind,
                           std::optional<std::uint16_t> command, std::size_t forwarded_copies) {
  std::size_t count = 0;
  const_cast<test_relay::TestRelay&>(relay).with_core([&](test_relay::RelayCore& core) {
    for (const auto& record : core.messages()) {
      count += record.kind == kind && record.command == command && record.forwarded_copies == forwarded_copies;
    }
  });
  return count;
}

TEST(LiveSessionSend, PacketsTravelBothWaysOverSessionsSetUpThroughTheRelay) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    for (const std::size_t size : {1'200u, 48u * 1'024u}) {
      const std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(size));
      auto sent = co_await stacks.host->send_live(stacks.device->identity(), payload);
      CO_ASSERT_TRUE(sent, sent.error().message());
      auto received = co_await TwoStacks::next_delivered(*stacks.device);
      CO_ASSERT_TRUE(received, ::testing::PrintToString(stacks.device->refusals()));
      EXPECT_EQ(received->sender, stacks.host->identity());
      EXPECT_EQ(received->payload, payload);
    }
    const std::vector<std::uint8_t> small(3, 0x17);
    auto back = co_await stacks.device->send_live(stacks.host->identity(), small);
    CO_ASSERT_TRUE(back, back.error().message());
    auto answered = co_await TwoStacks::next_delivered(*stacks.host);
    CO_ASSERT_TRUE(answered, ::testing::PrintToString(stacks.host->refusals()));
    EXPECT_EQ(answered->payload, small);

    // The relay opened every packet's hop layer with its hop session and forwarded it; the
    // control frames of both setups went through it as command 37: four each, and two more
    // for every Request sent again (the Request and its answer).
    EXPECT_EQ(relay_messages(*stacks.relay, test_relay::MessageKind::Session, std::nullopt, 1), 3u);
    const std::size_t control_frames = relay_messages(*stacks.relay, test_relay::MessageKind::Plain, 37, 1);
    EXPECT_GE(control_frames, 8u);
    // Every setup frame that awaited a reply was answered: no attempt is left pending.
    EXPECT_EQ(stacks.host->peer_session_state().attempts.size(), 0u);
    EXPECT_EQ(stacks.device->peer_session_state().attempts.size(), 0u);
    // On a loaded machine a Challenge can take longer than the first wait: the initiator sends
    // its Request again, the responder answers that one too with the same Challenge, and the
    // initiator refuses the late copy as out of phase, its setup having moved on. Only such
    // copies may be refused, on either side, and no more of them than Requests sent again.
    std::vector<std::string> refusals = stacks.host->refusals();
    for (auto& refusal : stacks.device->refusals()) refusals.push_back(std::move(refusal));
    EXPECT_LE(refusals.size(), (control_frames - 8) / 2);
    for (const auto& refusal : refusals) {
      EXPECT_EQ(refusal, "SESSION DROP: control rejected: Peer session control has an unexpected phase or request");
    }
  }());
}

TEST(LiveSessionSend, APacketTheRelayDuplicatesIsDeliveredOnce) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    const std::vector<std::uint8_t> first(100, 1);
    CO_ASSERT_TRUE(co_await stacks.host->send_live(stacks.device->identity(), first));  // sessions set up
    CO_ASSERT_TRUE(co_await TwoStacks::next_delivered(*stacks.device));

    stacks.relay->with_core([](test_relay::RelayCore& core) { core.faults().duplicate_forwards = 1; });
    const std::vector<std::uint8_t> second(100, 2);
    CO_ASSERT_TRUE(co_await stacks.host->send_live(stacks.device->identity(), second));
    auto received = co_await TwoStacks::next_delivered(*stacks.device);
    CO_ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, second);
    for (int i = 0; i < 60'000 && stacks.device->refusals().empty(); ++i) co_await rt::sleep(1ms);
    const auto refusals = stacks.device->refusals();
    CO_ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals.front(), "SESSION DROP: Session record is duplicate or stale");
    EXPECT_EQ(stacks.device->counters().delivered.load(), 2u);
  }());
}

TEST(LiveSessionSend, ASessionChangeWhileThePacketWaitsIsRetried) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    const std::vector<std::uint8_t> payload(1'200, 3);
    CO_ASSERT_TRUE(co_await stacks.host->send_live(stacks.device->identity(), payload));
    CO_ASSERT_TRUE(co_await TwoStacks::next_delivered(*stacks.device));

    // 2,000 bytes a second: the next packet waits for its credit, sealed for the session
    // of the moment.
    stacks.host->bandwidth().upload->update_relay(1, client::upload_pacing::ManagedUploadRate{2'000, 2'000});
    CO_ASSERT_TRUE(co_await stacks.host->send_live(stacks.device->identity(), payload));
    CO_ASSERT_TRUE(co_await TwoStacks::next_delivered(*stacks.device));
    auto sending = rt::spawn(stacks.host->send_live(stacks.device->identity(), payload));
    const auto gate = stacks.host->bandwidth().upload->emission_gate();
    for (int i = 0; i < 60'000 && gate->snapshot().waiting == 0; ++i) co_await rt::sleep(1ms);
    CO_ASSERT_EQ(gate->snapshot().waiting, 1u);
    CO_ASSERT_TRUE(network::peer_sessions::invalidate_peer_session(*stacks.host, stacks.host->identity(),
                                                                  stacks.device->identity()));
    auto sent = co_await std::move(sending);
    CO_ASSERT_TRUE(sent);
    CO_ASSERT_TRUE(*sent, sent->error().message());
    auto received = co_await TwoStacks::next_delivered(*stacks.device);
    CO_ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, payload);
    EXPECT_EQ(gate->snapshot().reserved, 0u);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::live_sessions_testing
