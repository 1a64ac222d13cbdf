// Sends that the socket takes in part or not at all, batched receives, and sockets the
// UDP layer cannot work with.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "../support/sockets.hpp"

namespace veltra::udp {
namespace {

using testing::BoundSocket;
using testing::ip;

TEST(SendReceiveTest, AFullSendBufferTakesABatchInPartOrRefusesItWithWouldBlock) {
  TEST_NEEDS_PRIVATE_NETWORK();
  ASSERT_TRUE(testing::throttled_route());
  BoundSocket sender(testing::THROTTLED_LOCAL, {.send_buffer = 4096});
  const auto state = UdpSocketState::configure(sender.fd(), {.segmentation = false});
  ASSERT_TRUE(state);
  constexpr std::size_t SEGMENT = 1000;
  const auto payload = testing::pattern(20 * SEGMENT);
  const Transmit transmit{{ip(testing::THROTTLED_PEER), 9}, std::nullopt, payload, SEGMENT, std::nullopt};

  std::size_t partial = 0;
  bool refused = false;
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    const auto sent = state->send(sender.fd(), transmit);
    if (!sent) {
      EXPECT_EQ(sent.error().value(), EAGAIN) << sent.error().message();
      refused = true;
      continue;
    }
    // All of it, or a whole number of segments.
    EXPECT_GE(*sent, SEGMENT);
    EXPECT_LE(*sent, payload.size());
    EXPECT_EQ(*sent % SEGMENT, 0u);
    if (*sent < payload.size()) ++partial;
  }
  EXPECT_GT(partial, 0u);
  EXPECT_TRUE(refused);
}

TEST(SendReceiveTest, ASegmentSizeOfZeroIsRefusedUnsent) {
  TEST_NEEDS_PRIVATE_NETWORK();
  BoundSocket sender("127.0.0.1");
  BoundSocket receiver("127.0.0.1");
  const auto state = UdpSocketState::configure(sender.fd());
  ASSERT_TRUE(state);
  const auto payload = testing::pattern(100);
  const auto sent = state->send(sender.fd(), {{ip("127.0.0.1"), receiver.port()}, std::nullopt, payload, 0, std::nullopt});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), std::errc::invalid_argument);
  EXPECT_FALSE(testing::wait_readable(receiver.fd(), 50));
}

TEST(SendReceiveTest, OneCallReceivesSeveralMessagesEachWithItsOwnRecord) {
  TEST_NEEDS_PRIVATE_NETWORK();
  BoundSocket first("127.0.0.1");
  BoundSocket second("::1");
  BoundSocket receiver("::");
  const auto first_state = UdpSocketState::configure(first.fd());
  const auto second_state = UdpSocketState::configure(second.fd());
  const auto receiver_state = UdpSocketState::configure(receiver.fd(), {.receive_coalescing = false});
  ASSERT_TRUE(first_state && second_state && receiver_state);
  const auto a = testing::pattern(300, 1);
  const auto b = testing::pattern(200, 2);
  const auto c = testing::pattern(100, 3);
  // Each send waits for its datagram to be queued: two sending sockets on loopback give no
  // order between them otherwise.
  ASSERT_TRUE(first_state->send(first.fd(), {{ip("127.0.0.1"), receiver.port()}, EcnCodepoint::Ect1, a, {}, {}}));
  ASSERT_TRUE(testing::wait_queued(receiver.fd(), 1));
  ASSERT_TRUE(second_state->send(second.fd(), {{ip("::1"), receiver.port()}, EcnCodepoint::Ce, b, {}, {}}));
  ASSERT_TRUE(testing::wait_queued(receiver.fd(), 2));
  ASSERT_TRUE(first_state->send(first.fd(), {{ip("127.0.0.1"), receiver.port()}, std::nullopt, c, {}, {}}));
  ASSERT_TRUE(testing::wait_queued(receiver.fd(), 3));

  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2048));
  std::vector<platform::MutableByteView> buffers(storage.begin(), storage.end());
  std::vector<RecvMeta> meta(4);
  const auto got = receiver_state->recv(receiver.fd(), buffers, meta);
  ASSERT_EQ(got, 3u);
  const struct {
    const std::vector<std::uint8_t>& bytes;
    const char* source;
    std::uint16_t port;
    std::optional<EcnCodepoint> ecn;
  } expected[] = {{a, "::ffff:127.0.0.1", first.port(), EcnCodepoint::Ect1},
                  {b, "::1", second.port(), EcnCodepoint::Ce},
                  {c, "::ffff:127.0.0.1", first.port(), std::nullopt}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(meta[i].addr, (SocketAddress{ip(expected[i].source), expected[i].port}));
    EXPECT_EQ(meta[i].ecn, expected[i].ecn);
    ASSERT_EQ(meta[i].len, expected[i].bytes.size());
    EXPECT_TRUE(std::equal(expected[i].bytes.begin(), expected[i].bytes.end(), storage[i].begin()));
  }
  // Nothing left: the call answers would-block instead of waiting.
  const auto empty = receiver_state->recv(receiver.fd(), buffers, meta);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().value(), EAGAIN);
}

TEST(SendReceiveTest, SocketsThatAreNotUdpAreRefused) {
  const int stream = ::socket(AF_INET, SOCK_STREAM, 0);
  const int local = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  EXPECT_EQ(UdpSocketState::configure(stream).error(), std::errc::address_family_not_supported);
  EXPECT_EQ(UdpSocketState::configure(local).error(), std::errc::address_family_not_supported);
  EXPECT_EQ(UdpSocketState::configure(-1).error().value(), EBADF);
  ::close(stream);
  ::close(local);
}

}  // namespace
}  // namespace veltra::udp
