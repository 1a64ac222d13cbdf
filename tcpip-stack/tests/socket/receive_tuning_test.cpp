// Receive-buffer auto-tuning, driven by a scripted peer that sends as much as the window it
// was last given lets it, or as much as its path carries in a round trip, whichever is less.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace receive_tuning_test {

using time::Duration;
using wire::tcp::Control;

constexpr std::size_t MSS = 1460;
constexpr std::size_t RECEIVE = 393216;

struct Receiver {
  Receiver(std::size_t limit, std::uint64_t budget, Duration rtt) : rtt(rtt) {
    h.listen(RECEIVE, 65536);
    h.tcp().set_receive_buffer_limit(limit);
    h.iface.inner().buffer_growth.budget = budget;
    auto syn = h.segment(h.peer_isn, std::nullopt, Control::Syn);
    syn.max_seg_size = MSS;
    syn.window_scale = 7;
    syn.sack_permitted = true;
    const auto sent = h.send(syn);
    if (sent.size() != 1) std::abort();
    h.local_isn = sent[0].tcp->seq_number;
    shift = sent[0].tcp->window_scale.value_or(0);
    window = sent[0].tcp->window_len;
    h.advance(rtt);
    note(h.send(h.segment(h.peer_isn + 1, h.local_isn + 1)));
    seq = h.peer_isn + 1;
  }
  void note(const std::vector<Sent>& sent) {
    for (const auto& s : sent) {
      if (s.tcp && s.tcp->ack_number) window = static_cast<std::size_t>(s.tcp->window_len) << shift;
    }
  }
  // One round trip: the peer sends what the window and its path allow, the application
  // reads it all, the stack acknowledges.
  void round(std::size_t path_bytes) {
    std::size_t left = std::min(window, path_bytes);
    while (left > 0) {
      const std::size_t n = std::min(left, MSS);
      auto repr = h.segment(seq, h.local_isn + 1, Control::Psh);
      const std::vector<std::uint8_t> payload(n, 'u');
      repr.payload = payload;
      h.inject(repr);
      seq = seq + n;
      left -= n;
      if (h.device.inbound.size() >= 32) note(h.poll());
    }
    note(h.poll());
    h.read_all();
    note(h.poll());
    largest = std::max(largest, window);
    h.advance(rtt);
  }

  Harness h;
  Duration rtt;
  std::uint8_t shift = 0;
  std::size_t window = 0;
  std::size_t largest = 0;
  SeqNumber seq;
};

TEST(ReceiveTuning, TheWindowGrowsToThePathsBandwidthDelayProductWithinTheBudget) {
  // A path that carries 1.5 MB per 10 ms round trip (150 MB/s), four times the receive
  // buffer the socket starts with.
  constexpr std::size_t BDP = 1500000;
  struct Case {
    const char* name;
    std::size_t limit;
    std::uint64_t budget;
    std::size_t least;  // the window reached
    std::size_t most;
  };
  const Case cases[] = {
      {"room to grow", 4 << 20, 8 << 20, BDP, 4 << 20},
      {"a budget of 256 KiB", 4 << 20, 256 << 10, RECEIVE + (256 << 10) - 2 * MSS, RECEIVE + (256 << 10)},
      {"no growth configured", 0, 8 << 20, RECEIVE - 2 * MSS, RECEIVE},
  };
  for (const Case& c : cases) {
    Receiver r(c.limit, c.budget, Duration::from_millis(10));
    // The window scale announced covers the buffer as large as it may grow.
    EXPECT_EQ(r.shift, c.limit > RECEIVE ? 7 : 3) << c.name;
    for (int i = 0; i < 30; ++i) r.round(BDP);
    EXPECT_GE(r.largest, c.least) << c.name;
    EXPECT_LE(r.largest, c.most) << c.name;
    EXPECT_LE(r.h.iface.inner().buffer_growth.used, c.budget) << c.name;
    EXPECT_EQ(r.h.tcp().receive_growth(), r.h.iface.inner().buffer_growth.used) << c.name;
  }
}

TEST(ReceiveTuning, AnApplicationThatReadsSlowlyKeepsTheBufferAsItIs) {
  Receiver r(4 << 20, 8 << 20, Duration::from_millis(10));
  // The peer fills the window once; the application reads nothing.
  r.round(0);
  std::size_t left = r.window;
  while (left > 0) {
    const std::size_t n = std::min(left, MSS);
    auto repr = r.h.segment(r.seq, r.h.local_isn + 1, Control::Psh);
    const std::vector<std::uint8_t> payload(n, 's');
    repr.payload = payload;
    r.h.inject(repr);
    r.seq = r.seq + n;
    left -= n;
    if (r.h.device.inbound.size() >= 32) r.h.poll();
  }
  for (int i = 0; i < 10; ++i) {
    r.h.poll();
    r.h.advance(Duration::from_millis(10));
  }
  EXPECT_EQ(r.h.tcp().recv_capacity(), RECEIVE);
  EXPECT_EQ(r.h.tcp().receive_growth(), 0u);
}

TEST(ReceiveTuning, TheGrowthGoesBackOnceThePeersFinIsReadWhateverTheSocketStillWaitsFor) {
  // The peer's FIN ends what can arrive; once the application has read everything, the
  // buffer is back at its first size and the budget whole again, while the socket is still
  // in CLOSE-WAIT and then LAST-ACK, or in TIME-WAIT after closing first (ten seconds of it).
  for (const bool closes_first : {false, true}) {
    SCOPED_TRACE(closes_first ? "closed first" : "the peer closed first");
    Receiver r(4 << 20, 8 << 20, Duration::from_millis(10));
    for (int i = 0; i < 30; ++i) r.round(1500000);
    ASSERT_GT(r.h.tcp().receive_growth(), 0u);
    if (closes_first) {
      r.h.tcp().close();
      r.note(r.h.poll());
    }
    // The FIN arrives behind data the application has not read yet.
    auto last = r.h.segment(r.seq, r.h.local_isn + 1, Control::Psh);
    const std::vector<std::uint8_t> payload(MSS, 'f');
    last.payload = payload;
    r.h.inject(last);
    r.seq = r.seq + MSS;
    r.h.inject(r.h.segment(r.seq, r.h.local_isn + 1 + (closes_first ? 1 : 0), Control::Fin));
    r.note(r.h.poll());
    EXPECT_GT(r.h.tcp().receive_growth(), 0u);
    r.h.read_all();
    r.note(r.h.poll());
    EXPECT_EQ(r.h.tcp().state(), closes_first ? brastack::socket::tcp::State::TimeWait
                                              : brastack::socket::tcp::State::CloseWait);
    EXPECT_EQ(r.h.tcp().recv_capacity(), RECEIVE);
    EXPECT_EQ(r.h.tcp().receive_growth(), 0u);
    EXPECT_EQ(r.h.iface.inner().buffer_growth.used, 0u);
  }
}

}  // namespace receive_tuning_test
}  // namespace brastack_test
