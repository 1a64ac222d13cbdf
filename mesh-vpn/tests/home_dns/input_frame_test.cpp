// Reassembly of the device's two-byte framed DNS queries, in pieces of every size.

#include "userspace_gateway/home_dns/tcp/local_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io {
namespace {

// A reservation that counts how many are alive, as a budget permit returns its share.
struct CountedReservation {
  explicit CountedReservation(std::shared_ptr<int> live) : live_(std::move(live)) { ++*live_; }
  CountedReservation(CountedReservation&& other) noexcept : live_(std::move(other.live_)) {}
  CountedReservation& operator=(CountedReservation&&) = delete;
  ~CountedReservation() {
    if (live_) --*live_;
  }
  std::shared_ptr<int> live_;
};

using Frame = InputFrame<CountedReservation>;
using Bytes = std::vector<std::uint8_t>;

Bytes framed(std::size_t length, std::uint8_t fill) {
  Bytes out{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), length, fill);
  return out;
}

TEST(HomeDnsInputFrame, ReassemblesFramesFromPiecesOfEverySize) {
  const auto now = platform::Instant(std::chrono::seconds(100));
  Bytes stream = framed(3, 0xaa);
  const Bytes second = framed(300, 0xbb);
  stream.insert(stream.end(), second.begin(), second.end());
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    auto live = std::make_shared<int>(0);
    Frame frame;
    std::vector<Bytes> queries;
    std::size_t at = 0;
    while (at < stream.size()) {
      if (!frame.has_reservation()) frame.reserve(CountedReservation(live));
      const std::size_t length = std::min(piece, stream.size() - at);
      auto step = frame.advance(platform::ByteView(stream).subspan(at, length), now);
      ASSERT_TRUE(step) << piece;
      ASSERT_GT(step->taken, 0u);
      at += step->taken;
      if (step->admitted) {
        EXPECT_EQ(*live, 1) << "the reservation moves with the query";
        EXPECT_FALSE(frame.has_reservation());
        EXPECT_FALSE(frame.deadline());
        queries.push_back(std::move(step->admitted->query));
      } else {
        EXPECT_EQ(frame.deadline(), now + std::chrono::seconds(5));
      }
    }
    ASSERT_EQ(queries.size(), 2u) << piece;
    EXPECT_EQ(queries[0], Bytes(3, 0xaa));
    EXPECT_EQ(queries[1], Bytes(300, 0xbb));
    EXPECT_EQ(*live, 0);
  }
}

TEST(HomeDnsInputFrame, TakesNoByteOfTheNextFrame) {
  auto live = std::make_shared<int>(0);
  Frame frame;
  frame.reserve(CountedReservation(live));
  const Bytes two = {0, 1, 0x42, 0, 2, 1, 2};
  auto step = frame.advance(two, platform::Instant{});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->taken, 3u);
  ASSERT_TRUE(step->admitted);
  EXPECT_EQ(step->admitted->query, Bytes{0x42});
  // Without a reservation for the next frame nothing is taken.
  auto refused = frame.advance(platform::ByteView(two).subspan(3), platform::Instant{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "service state error: Home DNS input has no query reservation");
}

// Once the length is in, the rest of the message is read straight into the frame, in reads
// of any size, and exactly up to the frame's end.
TEST(HomeDnsInputFrame, TheMessageIsReadInPlaceUpToTheFramesEnd) {
  auto live = std::make_shared<int>(0);
  Frame frame;
  frame.reserve(CountedReservation(live));
  EXPECT_TRUE(frame.body_room().empty()) << "no room before the length is known";
  auto header = frame.advance(Bytes{0x01, 0x00}, platform::Instant{});
  ASSERT_TRUE(header);
  ASSERT_EQ(frame.body_room().size(), 256u);
  std::fill_n(frame.body_room().begin(), 100, std::uint8_t{0x11});
  auto part = frame.advance_in_place(100);
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->admitted);
  ASSERT_EQ(frame.body_room().size(), 156u);
  std::fill_n(frame.body_room().begin(), 156, std::uint8_t{0x22});
  auto rest = frame.advance_in_place(156);
  ASSERT_TRUE(rest);
  ASSERT_TRUE(rest->admitted);
  Bytes expected(100, 0x11);
  expected.insert(expected.end(), 156, 0x22);
  EXPECT_EQ(rest->admitted->query, expected);
  EXPECT_TRUE(frame.body_room().empty());
  EXPECT_FALSE(frame.deadline());
}

TEST(HomeDnsInputFrame, LengthsAtTheEdges) {
  auto live = std::make_shared<int>(0);
  {
    Frame frame;
    frame.reserve(CountedReservation(live));
    auto first = frame.advance(Bytes{0}, platform::Instant{});
    ASSERT_TRUE(first);
    EXPECT_EQ(frame.header_filled(), 1u);
    auto zero = frame.advance(Bytes{0, 9}, platform::Instant{});
    ASSERT_FALSE(zero);
    EXPECT_EQ(to_string(zero.error()),
              "VPN protocol error: Home DNS TCP frame is incomplete or has an invalid length");
  }
  EXPECT_EQ(*live, 0);
  Frame frame;
  frame.reserve(CountedReservation(live));
  const Bytes largest = framed(65535, 7);
  auto step = frame.advance(largest, platform::Instant{});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->taken, largest.size());
  ASSERT_TRUE(step->admitted);
  EXPECT_EQ(step->admitted->query.size(), 65535u);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io
