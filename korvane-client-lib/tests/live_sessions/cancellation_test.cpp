// Sends cut off at every stage, and sends failing after their credit was reserved, leave
// no credit reserved and no permit held.

#include <gtest/gtest.h>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/select.hpp"
#include "relay_lib/mining/producer.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "two_stacks.hpp"

namespace korvane_client_lib::live_sessions_testing {
namespace {

enum class Ending : std::uint8_t { Sent, Failed, Cancelled };

rt::Task<Ending> send_or_cancel(std::shared_ptr<ClientStack> host, std::string device, std::size_t size,
                                platform::Duration patience) {
  auto raced = co_await rt::select_in_order(rt::sleep(patience),
                                            host->send_live(std::move(device), std::vector<std::uint8_t>(size, 9)));
  if (raced.index() == 0) co_return Ending::Cancelled;
  co_return std::get<1>(raced) ? Ending::Sent : Ending::Failed;
}

TEST(LiveSessionCancellation, AThousandFailedAndCancelledSendsLeaveNothingHeld) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    const std::vector<std::uint8_t> warm_up(100, 1);
    CO_ASSERT_TRUE(co_await stacks.host->send_live(stacks.device->identity(), warm_up));
    // Paced, so that sends take preparation slots, queue for credit and hold reservations.
    stacks.host->bandwidth().upload->update_relay(1, client::upload_pacing::ManagedUploadRate{2'000'000, 65'536});
    const auto gate = stacks.host->bandwidth().upload->emission_gate();

    constexpr int SENDS = 1'000;
    rt::JoinSet<Ending> sends;
    for (int i = 0; i < SENDS; ++i) {
      // Patience from nothing to 6 ms cuts sends off at every stage; the connection closes
      // halfway, so the later ones fail after their credit was reserved.
      const auto patience = std::chrono::microseconds((i * 7'919) % 6'000);
      sends.spawn(send_or_cancel(stacks.host, stacks.device->identity(), 200 + (i % 7) * 1'000, patience));
      if (i == SENDS / 2) stacks.host->client()->transport()->close();
      if (i % 50 == 0) co_await rt::yield_now();
    }
    std::array<int, 3> endings{};
    while (auto joined = co_await sends.join_next()) {
      CO_ASSERT_TRUE(*joined);
      ++endings[static_cast<std::size_t>(**joined)];
    }
    EXPECT_GT(endings[static_cast<std::size_t>(Ending::Sent)], 0);
    EXPECT_GT(endings[static_cast<std::size_t>(Ending::Failed)], 0);
    EXPECT_GT(endings[static_cast<std::size_t>(Ending::Cancelled)], 0);

    const auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.reserved, 0u);
    EXPECT_EQ(snapshot.waiting, 0u);
    std::vector<platform::runtime::SemaphorePermit> slots;
    for (std::size_t i = 0; i < relay_lib::transport::emission_gate::PREPARATION_PERMITS; ++i) {
      auto slot = gate->try_admit_preparation();
      CO_ASSERT_TRUE(slot && *slot, "a preparation slot is still held");
      slots.push_back(std::move(**slot));
    }
    // Abandoned mining jobs give their permits back once they have really stopped.
    const auto& budget = relay_lib::mining::producer::pow_producer_budget();
    for (int i = 0;
         i < 60'000 && budget.available_permits() < relay_lib::mining::producer::POW_PRODUCER_PERMITS; ++i) {
      co_await rt::sleep(1ms);
    }
    EXPECT_EQ(budget.available_permits(), relay_lib::mining::producer::POW_PRODUCER_PERMITS);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::live_sessions_testing
