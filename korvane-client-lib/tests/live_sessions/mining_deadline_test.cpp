// Mining within the window a signed packet is fresh in: a relay's assignment whose mining
// cannot fit it is refused, and a live packet whose proof cannot be found before its signed
// deadline is abandoned there, once, with its text.

#include <gtest/gtest.h>

#include "relay_lib/bandwidth/assignment.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "two_stacks.hpp"

namespace korvane_client_lib::live_sessions_testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

relay_lib::bandwidth::BandwidthAssignment express_assignment(std::uint8_t n_bits, std::uint32_t quantum,
                                                             std::uint64_t generation) {
  relay_lib::bandwidth::BandwidthAssignment assignment;
  assignment.difficulty = relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY;
  assignment.difficulty.n_bits = n_bits;
  assignment.assigned_total_bytes_per_second = 100'000'000;
  assignment.generation = generation;
  assignment.valid_for_milliseconds = 600'000;
  assignment.work_quantum_bytes = quantum;
  return assignment;
}

void send_update(TwoStacks& stacks, const std::string& identity,
                 const relay_lib::bandwidth::BandwidthAssignment& update) {
  stacks.relay->perform([&](test_relay::RelayCore& core) {
    auto actions = core.send_bandwidth_update(identity, update);
    EXPECT_TRUE(actions);
    return actions ? std::move(*actions) : test_relay::Actions{};
  });
}

// Waits (at most two minutes) until the stack's relay client works at `n_bits`.
rt::Task<bool> working_at(const ClientStack& stack, std::uint8_t n_bits) {
  const auto limit = rt::now() + 120s;
  while (rt::now() < limit) {
    if (auto client = stack.client(); client && client->current_difficulty().n_bits == n_bits) co_return true;
    co_await rt::sleep(10ms);
  }
  co_return false;
}

rt::Task<bool> refused(const ClientStack& stack, std::string_view text) {
  const auto limit = rt::now() + 120s;
  while (rt::now() < limit) {
    for (const auto& line : stack.refusals()) {
      if (line == text) co_return true;
    }
    co_await rt::sleep(10ms);
  }
  co_return false;
}

constexpr std::string_view CANNOT_FIT =
    "relay bandwidth assignment cannot be mined within the signed timestamp window";

TEST(MiningWindow, AnAssignmentWhoseMiningCannotFitTheWindowIsRefused) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    // Offered in the handshake answer: the attach fails.
    test_relay::TestRelayOptions options;
    options.config = test_relay::random_relay_config();
    options.config->initial_bandwidth_assignment = express_assignment(32, 16'384, 1);
    auto relay = test_relay::TestRelay::start(std::move(options));
    CO_ASSERT_TRUE(relay, relay.error());
    auto stack = ClientStack::create();
    auto attached = co_await stack->attach((*relay)->address());
    CO_ASSERT_TRUE(!attached);
    EXPECT_NE(attached.error().find(CANNOT_FIT), std::string::npos) << attached.error();
    stack->shutdown();

    // Sent as an update: refused, and the relay's earlier price stays.
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    send_update(stacks, stacks.device->identity(), express_assignment(12, 16'384, 1));
    CO_ASSERT_TRUE(co_await working_at(*stacks.device, 12));
    send_update(stacks, stacks.device->identity(), express_assignment(32, 16'384, 2));
    CO_ASSERT_TRUE(co_await refused(*stacks.device,
                                    "SECURITY: rejected relay bandwidth update: " + std::string(CANNOT_FIT)));
    EXPECT_EQ(stacks.device->client()->current_difficulty().n_bits, 12);
  }());
}

TEST(MiningWindow, ALivePacketThatCannotBeMinedBeforeItsSignedDeadlineIsAbandonedThereOnce) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    auto first = stacks.device->send_live(stacks.host->identity(), {1, 2, 3});
    CO_ASSERT_TRUE(co_await std::move(first));
    CO_ASSERT_TRUE(co_await TwoStacks::next_delivered(*stacks.host));

    // 14 bits per byte: the smallest message fits the window; a packet of 300,000 bytes needs
    // all 32 bits, some four billion attempts, far beyond it.
    send_update(stacks, stacks.device->identity(), express_assignment(14, 1, 1));
    CO_ASSERT_TRUE(co_await working_at(*stacks.device, 14));
    auto sending = rt::timeout(120s, stacks.device->send_live(stacks.host->identity(), Bytes(300'000, 7)));
    auto sent = co_await std::move(sending);
    // The send ends at the packet's signed deadline instead of mining on and trying again.
    CO_ASSERT_TRUE(sent);
    // A proof found in time (a chance of some thousandths) is no fault.
    if (*sent) co_return;
    const std::string text = sent->error().message();
    EXPECT_NE(text.find("proof-of-work mining cannot finish before the signed deadline"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("retry limit"), std::string::npos) << text;
  }());
}

}  // namespace
}  // namespace korvane_client_lib::live_sessions_testing
