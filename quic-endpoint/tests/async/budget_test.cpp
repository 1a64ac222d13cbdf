// The connection driver's budgets, counted rather than timed: at most 20 datagrams in one
// driver poll, after which the driver lets the other tasks run, and a full poll's datagrams
// in one transmit (one system call). A probe task that counts its turns marks every submission: submissions with the
// same mark were made without the driver giving way in between, so they belong to one poll.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "../support/quic_pair.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "quic_peer/pattern.hpp"
#include "test_support/co_assert.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Task;

Task<void> count_turns(std::shared_ptr<std::atomic<std::uint64_t>> turns) {
  for (;;) {
    turns->fetch_add(1, std::memory_order_relaxed);
    co_await platform::runtime::yield_now();
  }
}

TEST(BudgetTest, PollsCarryAtMostTwentyDatagramsAndAFullPollLeavesInOneTransmit) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // One thread, so that the probe runs exactly when the driver gives way.
  auto runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto turns = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto recorded = std::make_shared<std::shared_ptr<testing::RecordingSocket>>();
    testing::PairOptions options;
    options.wrap_client = [recorded, turns](std::shared_ptr<AsyncUdpSocket> inner) {
      *recorded = std::make_shared<testing::RecordingSocket>(std::move(inner));
      (*recorded)->set_mark([turns] { return turns->load(std::memory_order_relaxed); });
      return std::shared_ptr<AsyncUdpSocket>(*recorded);
    };
    auto pair = testing::make_pair(options);
    CO_ASSERT_TRUE(pair, pair.error());
    auto connection = co_await testing::connect(*pair);
    CO_ASSERT_TRUE(connection, connection.error());
    auto probe = platform::runtime::spawn(count_turns(turns));

    constexpr std::size_t LENGTH = 6'000'000;
    auto stream = co_await connection->open_uni();
    CO_ASSERT_TRUE(stream);
    std::vector<std::uint8_t> bytes(LENGTH);
    quic_peer::fill_pattern(0, bytes);
    CO_ASSERT_TRUE(co_await stream->write_all(bytes));
    CO_ASSERT_TRUE(stream->finish());
    while (pair->stats->sink_streams.load() == 0) co_await platform::runtime::sleep(1ms);
    probe.abort();

    std::map<std::uint64_t, std::size_t> per_poll;
    std::size_t largest_transmit = 0;
    for (const auto& sent : (*recorded)->sent()) {
      largest_transmit = std::max(largest_transmit, sent.datagrams);
      per_poll[sent.mark] += sent.datagrams;
    }
    std::size_t fullest_poll = 0;
    for (const auto& [mark, datagrams] : per_poll) fullest_poll = std::max(fullest_poll, datagrams);
    EXPECT_EQ(largest_transmit, 20U);  // a full poll in one segmentation-offload transmit
    EXPECT_LE(fullest_poll, 20U);
    EXPECT_EQ(fullest_poll, 20U);  // a busy connection reaches the budget and then yields
    connection->close(VarInt(), {});
    co_await pair->client.wait_idle();
  }());
}

}  // namespace
}  // namespace veltra
