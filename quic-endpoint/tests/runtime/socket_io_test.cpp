// The wrapped socket on the runtime's reactor: receiving waits for data, sending answers
// would-block and the poller waits for room, and one socket serves many tasks at once.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "../support/sockets.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "veltra/runtime.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;

using platform::runtime::Task;
using udp::EcnCodepoint;

// One receive slot: a buffer and its record.
struct Slot {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(65536);
  platform::MutableByteView view{bytes};
  udp::RecvMeta meta;

  Task<IoSize> receive(AsyncUdpSocket& socket) { return socket.poll_recv(std::span(&view, 1), std::span(&meta, 1)); }
};

Task<void> send_later(std::shared_ptr<AsyncUdpSocket> socket, udp::SocketAddress to, std::uint8_t byte) {
  co_await platform::runtime::sleep(20ms);
  const std::uint8_t payload[1] = {byte};
  EXPECT_TRUE(socket->try_send({to, EcnCodepoint::Ect0, payload, std::nullopt, std::nullopt}));
}

TEST(SocketIoTest, ReceivingWaitsForADatagramAndADroppedWaitLosesNone) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    testing::BoundSocket receiver_bound("127.0.0.1");
    testing::BoundSocket sender_bound("127.0.0.1");
    const udp::SocketAddress to{testing::ip("127.0.0.1"), receiver_bound.port()};
    const std::uint16_t sender_port = sender_bound.port();
    auto receiver = testing::wrap(receiver_bound);
    auto sender = testing::wrap(sender_bound);
    Slot slot;

    // Nothing has come: the wait loses to the timer, and goes.
    const auto idle = co_await platform::runtime::select_in_order(slot.receive(*receiver),
                                                                  platform::runtime::sleep(20ms));
    EXPECT_EQ(idle.index(), 1u);

    // What arrives while nobody waits is there for the next wait.
    const std::uint8_t early[2] = {1, 2};
    EXPECT_TRUE(sender->try_send({to, EcnCodepoint::Ce, early, std::nullopt, std::nullopt}));
    co_await platform::runtime::sleep(10ms);
    auto got = co_await platform::runtime::timeout(60s, slot.receive(*receiver));
    EXPECT_TRUE(got && got->has_value() && **got == 1u);
    EXPECT_EQ(slot.meta.len, 2u);
    EXPECT_EQ(slot.meta.ecn, EcnCodepoint::Ce);
    EXPECT_EQ(slot.meta.addr, (udp::SocketAddress{testing::ip("127.0.0.1"), sender_port}));
    EXPECT_EQ(slot.bytes[1], 2);

    // A wait that starts first is woken when the datagram comes.
    default_runtime()->spawn(send_later(sender, to, 7));
    got = co_await platform::runtime::timeout(60s, slot.receive(*receiver));
    EXPECT_TRUE(got && got->has_value() && **got == 1u);
    EXPECT_EQ(slot.meta.len, 1u);
    EXPECT_EQ(slot.bytes[0], 7);
  }());
}

// A batch that comes back short has emptied the queue: the next receive waits for the
// reactor rather than asking the socket again, and a datagram that came in between, while
// nobody waited, is still received.
TEST(SocketIoTest, AfterAShortBatchTheNextReceiveWaitsAndMissesNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    testing::BoundSocket receiver_bound("127.0.0.1");
    testing::BoundSocket sender_bound("127.0.0.1");
    const udp::SocketAddress to{testing::ip("127.0.0.1"), receiver_bound.port()};
    const int receiver_fd = receiver_bound.fd();  // still open: the wrapped socket owns it
    auto receiver = testing::wrap(receiver_bound);
    auto sender = testing::wrap(sender_bound);
    std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048));
    std::vector<platform::MutableByteView> buffers(storage.begin(), storage.end());
    std::vector<udp::RecvMeta> meta(8);
    const auto send = [&](std::uint8_t byte) {
      const std::uint8_t payload[1] = {byte};
      EXPECT_TRUE(sender->try_send({to, EcnCodepoint::Ect0, payload, std::nullopt, std::nullopt}));
    };
    const auto bytes_of = [&](const IoSize& received) {
      std::vector<int> bytes;
      for (std::size_t i = 0; received && i < *received; ++i) {
        for (std::size_t at = 0; at < meta[i].len; at += meta[i].stride) bytes.push_back(storage[i][at]);
      }
      return bytes;
    };
    // What a receive finds without waiting past a yield; none when it has to wait.
    const auto take_now = [&]() -> Task<std::vector<int>> {
      const auto got = co_await platform::runtime::select_in_order(receiver->poll_recv(buffers, meta),
                                                                   testing::yield_once());
      std::vector<int> bytes;
      if (got.index() == 0) {
        EXPECT_TRUE(std::get<0>(got).has_value());
        bytes = bytes_of(std::get<0>(got));
      }
      co_return bytes;
    };
    const auto take = [&]() -> Task<std::vector<int>> {
      const auto got = co_await platform::runtime::timeout(60s, receiver->poll_recv(buffers, meta));
      EXPECT_TRUE(got && got->has_value());
      std::vector<int> bytes;
      if (got) bytes = bytes_of(*got);
      co_return bytes;
    };

    send(1);
    send(2);
    EXPECT_TRUE(testing::wait_readable(receiver_fd, 60'000));
    std::vector<int> first = co_await take_now();
    if (first.size() == 1) {  // the second was not queued yet: a short batch all the same
      const std::vector<int> rest = co_await take();
      first.insert(first.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(first, (std::vector<int>{1, 2}));

    // The queue is empty: the receive waits.
    const std::vector<int> none = co_await take_now();
    EXPECT_TRUE(none.empty());

    // A datagram that came while nobody waited is not missed.
    send(3);
    EXPECT_TRUE(testing::wait_readable(receiver_fd, 60'000));
    const std::vector<int> third = co_await take();
    EXPECT_EQ(third, std::vector<int>{3});

    // And one that comes while a receive waits wakes it.
    default_runtime()->spawn(send_later(sender, to, 4));
    const std::vector<int> fourth = co_await take();
    EXPECT_EQ(fourth, std::vector<int>{4});
  }());
}

TEST(SocketIoTest, WouldBlockClearsWritabilityUntilTheQueueDrains) {
  TEST_NEEDS_PRIVATE_NETWORK();
  ASSERT_TRUE(testing::throttled_route());
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    testing::BoundSocket bound(testing::THROTTLED_LOCAL, {.send_buffer = 4096});
    auto socket = testing::wrap(bound);
    auto poller = socket->create_io_poller();
    const auto payload = testing::pattern(1000);
    const udp::Transmit transmit{{testing::ip(testing::THROTTLED_PEER), 9}, std::nullopt, payload, std::nullopt,
                                 std::nullopt};

    // Nothing refused yet: writable at once, without a trip through the reactor.
    const auto at_once = co_await platform::runtime::select_in_order(poller->poll_writable(),
                                                                      testing::yield_once());
    EXPECT_EQ(at_once.index(), 0u);

    int sent = 0;
    for (;;) {
      const auto result = socket->try_send(transmit);
      if (!result) {
        EXPECT_EQ(result.error().value(), EAGAIN) << result.error().message();
        break;
      }
      if (++sent == 1000) break;
    }
    EXPECT_LT(sent, 1000);

    // Refused: the poller now waits, each call with a fresh wait, until there is room.
    const auto blocked = co_await platform::runtime::select_in_order(poller->poll_writable(),
                                                                     testing::yield_once());
    EXPECT_EQ(blocked.index(), 1u);
    const auto room = co_await platform::runtime::timeout(60s, poller->poll_writable());
    EXPECT_TRUE(room && room->has_value());
    EXPECT_TRUE(socket->try_send(transmit));
  }());
}

TEST(SocketIoTest, PartialSendAnswersTheBytesTaken) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    testing::BoundSocket sender_bound("127.0.0.1");
    testing::BoundSocket receiver_bound("127.0.0.1");
    const udp::SocketAddress to{testing::ip("127.0.0.1"), receiver_bound.port()};
    auto sender = testing::wrap(sender_bound);
    const auto payload = testing::pattern(3 * 1200 + 10);
    EXPECT_EQ(sender->try_send_partial({to, EcnCodepoint::Ect0, payload, 1200, std::nullopt}), payload.size());
    const auto refused = sender->try_send_partial({to, EcnCodepoint::Ect0, payload, 0, std::nullopt});
    EXPECT_EQ(refused, std::unexpected(std::make_error_code(std::errc::invalid_argument)));
    // Four datagrams left, and the refused transmit added none: a datagram sent after them
    // comes next (one socket's datagrams arrive in order on loopback).
    const std::uint8_t marker[1] = {0xff};
    EXPECT_TRUE(sender->try_send({to, std::nullopt, marker, std::nullopt, std::nullopt}));
    std::vector<std::size_t> sizes;
    std::uint8_t sink[2048];
    while (testing::wait_readable(receiver_bound.fd())) {
      const auto got = ::recv(receiver_bound.fd(), sink, sizeof sink, 0);
      EXPECT_GT(got, 0);
      if (got <= 0) break;
      sizes.push_back(static_cast<std::size_t>(got));
      if (got == 1) break;
    }
    const std::vector<std::size_t> expected = {1200, 1200, 1200, 10, 1};
    EXPECT_EQ(sizes, expected);
    co_return;
  }());
}

// Writers on several workers share one socket while a reader on another drains a second
// one: every datagram arrives, each writer's in its order.
Task<void> write_all(std::shared_ptr<AsyncUdpSocket> socket, udp::SocketAddress to, std::uint8_t writer,
                     int count) {
  auto poller = socket->create_io_poller();
  for (int i = 0; i < count; ++i) {
    const std::uint8_t payload[3] = {writer, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    for (;;) {
      const auto sent = socket->try_send({to, EcnCodepoint::Ect0, payload, std::nullopt, std::nullopt});
      if (sent) break;
      EXPECT_EQ(sent.error().value(), EAGAIN);
      EXPECT_TRUE(co_await poller->poll_writable());
    }
    if (i % 16 == 0) co_await platform::runtime::yield_now();
  }
}

Task<std::map<int, std::vector<int>>> read_all(std::shared_ptr<AsyncUdpSocket> socket, int total) {
  std::map<int, std::vector<int>> seen;
  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(3 * 64));
  std::vector<platform::MutableByteView> buffers(storage.begin(), storage.end());
  std::vector<udp::RecvMeta> meta(8);
  int received = 0;
  while (received < total) {
    const auto got = co_await platform::runtime::timeout(60s, socket->poll_recv(buffers, meta));
    if (!got || !got->has_value()) break;
    for (std::size_t i = 0; i < **got; ++i) {
      // Datagrams that came back to back may be coalesced: three bytes each.
      for (std::size_t at = 0; at + 3 <= meta[i].len; at += meta[i].stride) {
        seen[storage[i][at]].push_back(storage[i][at + 1] | (storage[i][at + 2] << 8));
        ++received;
      }
    }
  }
  co_return seen;
}

TEST(SocketIoTest, ManyWritersAndAReaderOnDifferentWorkers) {
  TEST_NEEDS_PRIVATE_NETWORK();
  constexpr int WRITERS = 4;
  constexpr int EACH = 500;
  platform::runtime::Runtime runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 4});
  const auto seen = runtime.block_on([]() -> Task<std::map<int, std::vector<int>>> {
    testing::BoundSocket sender_bound("::1");
    testing::BoundSocket receiver_bound("::1");
    const int room = 8 << 20;  // so the burst fits the receive queue
    ::setsockopt(receiver_bound.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    const udp::SocketAddress to{testing::ip("::1"), receiver_bound.port()};
    auto sender = testing::wrap(sender_bound);
    auto receiver = testing::wrap(receiver_bound);
    auto reader = platform::runtime::spawn(read_all(receiver, WRITERS * EACH));
    std::vector<platform::runtime::JoinHandle<void>> writers;
    for (int w = 0; w < WRITERS; ++w) {
      writers.push_back(platform::runtime::spawn(write_all(sender, to, static_cast<std::uint8_t>(w), EACH)));
    }
    for (auto& writer : writers) EXPECT_TRUE(co_await writer);
    auto outcome = co_await reader;
    co_return outcome ? std::move(*outcome) : std::map<int, std::vector<int>>{};
  }());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(WRITERS));
  std::vector<int> in_order(EACH);
  for (int i = 0; i < EACH; ++i) in_order[i] = i;
  for (const auto& [writer, numbers] : seen) EXPECT_EQ(numbers, in_order) << "writer " << writer;
}

}  // namespace
}  // namespace veltra
