// Segmentation and receive offload on loopback: a batch leaves as the same datagrams with
// or without offload, a coalesced receive splits back into them by its stride, and a
// socket whose kernel refuses offload falls back without losing the batch.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "../support/sockets.hpp"

namespace veltra::udp {
namespace {

using testing::BoundSocket;
using testing::ip;

constexpr std::size_t SEGMENT = 1200;
constexpr std::size_t BATCH = 4 * SEGMENT + 500;  // four full segments and a short one

std::vector<std::vector<std::uint8_t>> split(std::span<const std::uint8_t> bytes, std::size_t stride) {
  std::vector<std::vector<std::uint8_t>> parts;
  for (std::size_t at = 0; at < bytes.size(); at += stride) {
    const auto part = bytes.subspan(at, std::min(stride, bytes.size() - at));
    parts.emplace_back(part.begin(), part.end());
  }
  return parts;
}

// Sends the batch from a socket with the given offload and answers what a receiver without
// receive offload got, one entry per datagram.
std::vector<std::vector<std::uint8_t>> datagrams_sent(Offload offload, std::size_t* transmit_segments) {
  BoundSocket sender("127.0.0.1");
  BoundSocket receiver("127.0.0.1");
  const auto sender_state = UdpSocketState::configure(sender.fd(), offload);
  const auto receiver_state = UdpSocketState::configure(receiver.fd(), {.receive_coalescing = false});
  EXPECT_TRUE(sender_state && receiver_state);
  *transmit_segments = sender_state->max_transmit_segments();
  const auto payload = testing::pattern(BATCH);
  const Transmit transmit{{ip("127.0.0.1"), receiver.port()}, EcnCodepoint::Ect0, payload, SEGMENT, std::nullopt};
  EXPECT_EQ(sender_state->send(sender.fd(), transmit), BATCH);
  std::vector<std::vector<std::uint8_t>> got;
  while (auto message = testing::receive(*receiver_state, receiver.fd(), 65536)) {
    EXPECT_EQ(message->meta.stride, message->meta.len);
    EXPECT_EQ(message->meta.ecn, EcnCodepoint::Ect0);
    got.push_back(std::move(message->bytes));
    if (got.size() == 5) break;
  }
  return got;
}

TEST(OffloadTest, SegmentationOnAndOffGiveTheSameDatagrams) {
  TEST_NEEDS_PRIVATE_NETWORK();
  std::size_t with_segments = 0;
  std::size_t without_segments = 0;
  const auto with = datagrams_sent({}, &with_segments);
  const auto without = datagrams_sent({.segmentation = false}, &without_segments);
  EXPECT_EQ(with_segments, UdpSocketState::MAX_SEGMENTS);
  EXPECT_EQ(without_segments, 1u);
  EXPECT_EQ(with, split(testing::pattern(BATCH), SEGMENT));
  EXPECT_EQ(without, with);
}

TEST(OffloadTest, ACoalescedReceiveSplitsByItsStrideIntoTheDatagramsSent) {
  TEST_NEEDS_PRIVATE_NETWORK();
  BoundSocket sender("::1");
  BoundSocket receiver("::1");
  const auto sender_state = UdpSocketState::configure(sender.fd());
  const auto receiver_state = UdpSocketState::configure(receiver.fd());
  ASSERT_TRUE(sender_state && receiver_state);
  ASSERT_EQ(receiver_state->max_receive_segments(), UdpSocketState::MAX_SEGMENTS);
  const auto payload = testing::pattern(BATCH, 3);
  const Transmit transmit{{ip("::1"), receiver.port()}, EcnCodepoint::Ce, payload, SEGMENT, std::nullopt};
  ASSERT_EQ(sender_state->send(sender.fd(), transmit), BATCH);

  const auto got = testing::receive(*receiver_state, receiver.fd());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta.len, BATCH);
  EXPECT_EQ(got->meta.stride, SEGMENT);
  EXPECT_EQ(got->meta.ecn, EcnCodepoint::Ce);
  EXPECT_EQ(got->meta.dst_ip, ip("::1"));
  EXPECT_EQ(split(got->bytes, got->meta.stride), split(payload, SEGMENT));
}

TEST(OffloadTest, AKernelThatRefusesSegmentationGetsTheBatchDatagramByDatagram) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The kernel refuses segmentation offload on UDP-Lite sockets (EIO), as it does for
  // devices that cannot checksum: a real refusal to fall back from.
  BoundSocket sender("127.0.0.1", {.protocol = IPPROTO_UDPLITE});
  BoundSocket receiver("127.0.0.1", {.protocol = IPPROTO_UDPLITE});
  const auto sender_state = UdpSocketState::configure(sender.fd());
  const auto receiver_state = UdpSocketState::configure(receiver.fd(), {.receive_coalescing = false});
  ASSERT_TRUE(sender_state && receiver_state);
  ASSERT_EQ(sender_state->max_transmit_segments(), UdpSocketState::MAX_SEGMENTS);

  const auto payload = testing::pattern(BATCH, 9);
  const Transmit transmit{{ip("127.0.0.1"), receiver.port()}, std::nullopt, payload, SEGMENT, std::nullopt};
  ASSERT_EQ(sender_state->send(sender.fd(), transmit), BATCH);
  EXPECT_EQ(sender_state->max_transmit_segments(), 1u);  // and it does not ask again
  std::vector<std::vector<std::uint8_t>> got;
  for (int i = 0; i < 5; ++i) {
    const auto message = testing::receive(*receiver_state, receiver.fd());
    ASSERT_TRUE(message);
    got.push_back(message->bytes);
  }
  EXPECT_EQ(got, split(payload, SEGMENT));
  // A later batch on the same socket goes the same way.
  ASSERT_EQ(sender_state->send(sender.fd(), transmit), BATCH);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(testing::receive(*receiver_state, receiver.fd()));
}

}  // namespace
}  // namespace veltra::udp
