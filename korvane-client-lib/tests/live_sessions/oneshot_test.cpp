// The prepared one-shot send: prepared ahead, written once, refused when what it was
// prepared on has changed (as superseded, so that the caller can prepare it again).

#include <gtest/gtest.h>

#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "two_stacks.hpp"

namespace korvane_client_lib::live_sessions_testing {
namespace {

namespace peer_sessions = network::peer_sessions;

// Not a coroutine itself: it hands back the task of prepare_live_session, so the caller has to
// await it to get the packet or the error. The packet goes from host to device, with size bytes of
// 0x33 as its payload.
rt::Task<std::expected<peer_sessions::PreparedLiveSession, network::EngineError>> prepare(TwoStacks& stacks,
                                                                                           std::size_t size) {
  return peer_sessions::prepare_live_session(*stacks.host, stacks.host->identity(), stacks.device->identity(),
                                             std::vector<std::uint8_t>(size, 0x33));
}

// Covers the path without interference: prepare, write, deliver. The other tests change one thing
// between the prepare and the write.
TEST(LiveSessionOneshot, APreparedPacketIsWrittenOnce) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    auto prepared = co_await prepare(stacks, 2'000);
    CO_ASSERT_TRUE(prepared, prepared.error().message());
    // Read before the send, because the prepared packet is moved into it and must not be used
    // afterwards.
    const auto circuit = prepared->circuit_id;
    auto sent = co_await peer_sessions::send_prepared_live_session_oneshot(*stacks.host, std::move(*prepared));
    CO_ASSERT_TRUE(sent, sent.error().message());
    // The send reports the circuit it wrote on, which must be the one chosen while preparing.
    EXPECT_EQ(*sent, circuit);
    auto received = co_await TwoStacks::next_delivered(*stacks.device);
    CO_ASSERT_TRUE(received, ::testing::PrintToString(stacks.device->refusals()));
    EXPECT_EQ(received->payload, std::vector<std::uint8_t>(2'000, 0x33));
    // A finished send must leave no upload credit reserved in the gate, or later packets would
    // have less to draw on.
    EXPECT_EQ(stacks.host->bandwidth().upload->emission_gate()->snapshot().reserved, 0u);
  }());
}

TEST(LiveSessionOneshot, AStaleSessionIsRefused) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    auto prepared = co_await prepare(stacks, 100);
    CO_ASSERT_TRUE(prepared, prepared.error().message());
    // The session is dropped after the packet was prepared on it, while relay and connection stay
    // as they were, so the refusal below can come only from the session check.
    CO_ASSERT_TRUE(peer_sessions::invalidate_peer_session(*stacks.host, stacks.host->identity(),
                                                          stacks.device->identity()));
    auto sent = co_await peer_sessions::send_prepared_live_session_oneshot(*stacks.host, std::move(*prepared));
    CO_ASSERT_TRUE(!sent);
    EXPECT_EQ(sent.error().message(), "prepared live session is no longer current");
    // Nothing went out: prepared again, the packet would go on the new session.
    EXPECT_TRUE(sent.error().superseded());
    // The refused send must also leave nothing reserved.
    EXPECT_EQ(stacks.host->bandwidth().upload->emission_gate()->snapshot().reserved, 0u);
  }());
}

TEST(LiveSessionOneshot, ARelayRestartChangesTheFirstHop) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    test_relay::TestRelayOptions options;
    options.config = test_relay::random_relay_config();
    // Kept for the second start: random_relay_config would give a different relay if called again,
    // and the test needs the same one.
    const test_relay::RelayConfig config = *options.config;
    CO_ASSERT_TRUE(co_await stacks.start(options));
    auto prepared = co_await prepare(stacks, 100);
    CO_ASSERT_TRUE(prepared, prepared.error().message());

    // The same relay identity on a new connection.
    stacks.relay.reset();
    test_relay::TestRelayOptions again;
    again.config = config;
    auto restarted = test_relay::TestRelay::start(std::move(again));
    CO_ASSERT_TRUE(restarted, restarted.error());
    stacks.relay = std::move(*restarted);
    // Only the host attaches again. The device is not needed, as the send is expected to fail
    // before anything reaches it.
    auto attached = co_await stacks.host->attach(stacks.relay->address());
    CO_ASSERT_TRUE(attached, attached.error());

    auto sent = co_await peer_sessions::send_prepared_live_session_oneshot(*stacks.host, std::move(*prepared));
    CO_ASSERT_TRUE(!sent);
    // The text tells this refusal from the one for a stale session, which is superseded too.
    EXPECT_EQ(sent.error().message(), "prepared live session first hop changed");
    EXPECT_TRUE(sent.error().superseded());
  }());
}

// A packet prepared more than 9 s before its write: its signed timestamp is stale.
TEST(LiveSessionOneshot, APassedSignedDeadlineEndsTheSend) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    auto prepared = co_await prepare(stacks, 100);
    CO_ASSERT_TRUE(prepared, prepared.error().message());
    // The wait begins once preparing is done, so the time since signing is 9 s plus whatever the
    // rest of the preparation took.
    co_await rt::sleep(9s);
    auto sent = co_await peer_sessions::send_prepared_live_session_oneshot(*stacks.host, std::move(*prepared));
    CO_ASSERT_TRUE(!sent);
    EXPECT_EQ(sent.error().message(), "signed peer session packet expired before emission");
    // Unlike a changed session or first hop, an expired packet is not reported as superseded, so a
    // caller that prepares again on that flag does not do so here.
    EXPECT_FALSE(sent.error().superseded());
    EXPECT_EQ(stacks.host->bandwidth().upload->emission_gate()->snapshot().reserved, 0u);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::live_sessions_testing
