// Live packets between a host and a device stack through the test relay.

#include <gtest/gtest.h>

#include "two_stacks.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::live_sessions_testing {
namespace {

TEST(LiveSessionSend, PacketsTravelBothWays) {
  TEST_NEEDS_PRIVATE_NETWORK();
  in_runtime([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    const std::vector<std::uint8_t> payload(1'200, 0x5A);
    auto sent = co_await stacks.host->send_live(stacks.device->identity(), payload);
    CO_ASSERT_TRUE(sent, sent.error().message());
    auto received = co_await TwoStacks::next_delivered(*stacks.device);
    CO_ASSERT_TRUE(received, ::testing::PrintToString(stacks.device->refusals()));
    EXPECT_EQ(received->sender, stacks.host->identity());
    EXPECT_EQ(received->payload, payload);

    const std::vector<std::uint8_t> small(3, 0x17);
    auto back = co_await stacks.device->send_live(stacks.host->identity(), small);
    CO_ASSERT_TRUE(back, back.error().message());
    auto answered = co_await TwoStacks::next_delivered(*stacks.host);
    CO_ASSERT_TRUE(answered, ::testing::PrintToString(stacks.host->refusals()));
    EXPECT_EQ(answered->payload, small);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::live_sessions_testing
