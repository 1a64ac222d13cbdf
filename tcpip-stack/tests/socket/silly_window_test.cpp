// The sender's side of silly window avoidance (RFC 1122 section 4.2.3.4): data goes when a
// full segment fits the peer's window, or all that waits does, or at least half the largest
// window the peer offered; a smaller piece waits for the override timer.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace silly_window_test {

using time::Duration;

constexpr std::size_t MSS = 1460;

// The payload sizes of the data segments sent.
std::vector<std::size_t> data_sizes(const std::vector<Sent>& sent) {
  std::vector<std::size_t> sizes;
  for (const auto& s : sent) {
    if (s.tcp && !s.payload.empty()) sizes.push_back(s.payload.size());
  }
  return sizes;
}

// A peer without window scaling, whose largest window was 65,535 bytes: its ACK of
// everything sent so far, with `window` bytes of room.
wire::tcp::Repr window_ack(Harness& h, std::uint16_t window) {
  auto repr = h.segment(h.peer_isn + 1, h.tcp().snd_nxt());
  repr.window_len = window;
  return repr;
}

TEST(SillyWindow, ADeviceThatOpensItsWindowALittleAtATimeGetsFullSegments) {
  // The device offers 64 KiB, which the stack fills; then its application reads 100 bytes
  // every 10 ms and each read opens the window by that much, while the stack has more to
  // send. A kernel sends a full segment for every 1,460 bytes opened; a sender without silly
  // window avoidance sent a 100-byte segment for every read.
  Harness h;
  h.tx_capacity = 256 << 10;
  h.handshake(true, std::nullopt);
  ASSERT_EQ(h.write(256 << 10), std::size_t{256 << 10});
  h.poll();
  std::size_t room = 0;
  h.send(window_ack(h, 0));
  std::vector<std::size_t> sizes;
  for (int read = 0; read < 500; ++read) {
    h.advance(Duration::from_millis(10));
    room += 100;
    auto sent = data_sizes(h.send(window_ack(h, static_cast<std::uint16_t>(room))));
    for (const std::size_t size : sent) room -= size;
    sizes.insert(sizes.end(), sent.begin(), sent.end());
  }
  // 50,000 bytes opened in 5 s: 34 full segments, none smaller.
  EXPECT_EQ(sizes, std::vector<std::size_t>(50000 / MSS, MSS));
}

TEST(SillyWindow, LessThanASegmentGoesWhenItIsAllThereIsOrHalfTheLargestWindowOrOnTheOverrideTimer) {
  struct Case {
    const char* name;
    std::uint16_t largest_window;  // the window the peer first offered
    std::size_t queued;            // beyond what that window took
    std::uint16_t window;          // the room it then opens
    std::size_t at_once;           // what goes at once
  };
  const Case cases[] = {
      // An interactive write, with Nagle off, goes at once.
      {"all that waits", 65535, 10, 65535, 10},
      {"half the largest window", 2000, 5000, 1000, 1000},
      // Less than both waits, but not for ever: for the override timer, 0.1 to 1 s.
      {"a sliver of a large window", 65535, 5000, 100, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    h.peer_window = c.largest_window;
    h.handshake(true, std::nullopt);
    h.write(c.largest_window);
    h.poll();
    h.send(window_ack(h, 0));
    h.write(c.queued);
    const auto sent = data_sizes(h.send(window_ack(h, c.window)));
    EXPECT_EQ(sent, c.at_once ? std::vector<std::size_t>{c.at_once} : std::vector<std::size_t>{}) << c.name;
    if (c.at_once) continue;
    h.advance(Duration::from_millis(99));
    EXPECT_TRUE(data_sizes(h.poll()).empty()) << c.name;
    h.advance(Duration::from_millis(901));
    EXPECT_EQ(data_sizes(h.poll()), std::vector<std::size_t>{c.window}) << c.name;
  }
}

}  // namespace silly_window_test
}  // namespace brastack_test
