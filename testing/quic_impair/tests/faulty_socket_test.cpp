// The fault-injecting socket on real sockets: each fault at the socket, and the path's
// impairments as a receiver sees them.

#include <gtest/gtest.h>

#include <set>

#include "impair_test_support.hpp"
#include "quic_impair/faulty_socket.hpp"

namespace quic_impair {
namespace {

using namespace std::chrono_literals;
using testing::Task;

TEST(FaultySocketTest, SocketFaultsRefuseBlockAndTakeBatchesInPart) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    testing::BoundSocket sender_bound("127.0.0.1");
    testing::BoundSocket receiver_bound("127.0.0.1");
    const SocketAddress to{testing::ip("127.0.0.1"), receiver_bound.port()};
    auto receiver = testing::wrap(receiver_bound);
    auto sender = testing::wrap(sender_bound);
    auto socket = FaultySocket::wrap(sender, {.refuse = 1.0}, 5);
    const auto payload = testing::numbered(1, 5 * 1000);
    const veltra::udp::Transmit batch{to, std::nullopt, payload, 1000, std::nullopt};

    EXPECT_EQ(socket->try_send(batch), std::unexpected(std::make_error_code(std::errc::connection_refused)));

    socket->set_faults({.would_block = 1.0, .blocked_for = 2s});
    auto poller = socket->create_io_poller();
    const platform::Instant blocked = platform::runtime::now();
    const auto refused = socket->try_send_partial(batch);
    EXPECT_EQ(refused, std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again)));
    const auto at_once = co_await platform::runtime::select_in_order(poller->poll_writable(), testing::yield_once());
    // Not writable until the block has passed: certain while it has not (a loaded machine
    // may hold this thread back longer than the block).
    if (platform::runtime::now() - blocked < 2s) {
      EXPECT_EQ(at_once.index(), 1u);
    }
    socket->set_faults({.partial = 1.0});
    EXPECT_TRUE(co_await poller->poll_writable());
    EXPECT_GE(platform::runtime::now() - blocked, 2s);

    // Taken in part: a whole number of segments, at least one and not all, and only those
    // reach the receiver.
    const auto taken = socket->try_send_partial(batch);
    EXPECT_TRUE(taken);
    if (!taken) co_return;
    EXPECT_EQ(*taken % 1000, 0u);
    EXPECT_GE(*taken, 1000u);
    EXPECT_LT(*taken, payload.size());
    const auto marker = testing::numbered(testing::MARKER);
    EXPECT_TRUE(sender->try_send({to, std::nullopt, marker, std::nullopt, std::nullopt}));
    const auto arrivals = co_await testing::collect_until(receiver, testing::marker_arrived);
    EXPECT_EQ(arrivals.size(), *taken / 1000 + 1);
    EXPECT_TRUE(testing::marker_arrived(arrivals));
    const FaultStats stats = socket->stats();
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(stats.would_block, 1u);
    EXPECT_EQ(stats.partial, 1u);
  }());
}

TEST(FaultySocketTest, ThePathLosesDelaysReordersAndDuplicatesWhatTheSocketTook) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    testing::BoundSocket sender_bound("::1");
    testing::BoundSocket receiver_bound("::1");
    const SocketAddress to{testing::ip("::1"), receiver_bound.port()};
    auto receiver = testing::wrap(receiver_bound);
    const quic_sim::LinkConfig path{.delay = 20ms, .loss = 0.2, .reorder = 0.2, .reorder_delay = 10ms,
                                    .duplicate = 0.2, .ce_mark = 1.0};
    auto socket = FaultySocket::wrap(testing::wrap(sender_bound), {.path = path}, 11);

    // Sent in batches, each once everything the path let through of the one before (copies
    // included) has arrived: a loopback socket holds about 160 such datagrams, and on a
    // loaded machine the delay line may send a whole batch before the receiver runs.
    constexpr std::uint32_t COUNT = 300;
    constexpr std::uint32_t BATCH = 50;
    std::uint64_t arrived = 0;
    std::set<std::uint32_t> seen;
    std::uint32_t late = 0;
    for (std::uint32_t first = 0; first < COUNT; first += BATCH) {
      const FaultStats before = socket->stats();
      const platform::Instant start = platform::runtime::now();
      for (std::uint32_t n = first; n < first + BATCH; ++n) {
        const auto bytes = testing::numbered(n);
        EXPECT_TRUE(socket->try_send({to, EcnCodepoint::Ect0, bytes, std::nullopt, std::nullopt}));
      }
      const FaultStats after = socket->stats();
      EXPECT_EQ(after.datagrams_taken - before.datagrams_taken, BATCH);
      const std::uint64_t passed = BATCH - (after.lost - before.lost) + (after.duplicated - before.duplicated);
      auto collecting = testing::collect_until(
          receiver, [passed](const std::vector<testing::Arrival>& arrivals) { return arrivals.size() >= passed; });
      const std::vector<testing::Arrival> arrivals = co_await collecting;
      EXPECT_EQ(arrivals.size(), passed);
      arrived += arrivals.size();
      std::uint32_t highest = first;
      for (const auto& arrival : arrivals) {
        EXPECT_GE(arrival.number, first);
        EXPECT_LT(arrival.number, first + BATCH);
        seen.insert(arrival.number);
        EXPECT_GE(arrival.at - start, 20ms);  // nothing arrives before its delay
        EXPECT_EQ(arrival.ecn, EcnCodepoint::Ce);  // every ECN-capable datagram was marked
        if (arrival.number < highest) ++late;
        highest = std::max(highest, arrival.number);
      }
    }

    const FaultStats stats = socket->stats();
    EXPECT_EQ(stats.datagrams_taken, COUNT);
    EXPECT_EQ(arrived, COUNT - stats.lost + stats.duplicated);
    EXPECT_EQ(seen.size(), COUNT - stats.lost);
    EXPECT_GT(stats.lost, 30u);
    EXPECT_GT(stats.duplicated, 30u);
    EXPECT_GT(stats.reordered, 30u);
    EXPECT_GT(late, 0u);
  }());
}

}  // namespace
}  // namespace quic_impair
