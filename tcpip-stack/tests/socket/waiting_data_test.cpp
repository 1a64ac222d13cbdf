// A connection whose data waits to be sent with nothing of it in flight, as one does behind
// its device's send allowance, and when the socket gives it up: once neither its peer nor
// the device's other connections have taken anything for the bound, as it gives up one
// whose re-sends go unanswered.

#include <gtest/gtest.h>

#include <algorithm>

#include "../support/harness.hpp"

namespace brastack_test {
namespace waiting_data_test {

using socket::tcp::SILENT_PEER_LIMIT;
using socket::tcp::State;
using time::Duration;
using wire::tcp::Control;

constexpr std::uint16_t OTHER_PORT = 40001;

// The device's other connection to the same socket side, in the same delivery group: it takes
// a little of what that connection sends whenever the test says.
class OtherConnection {
 public:
  explicit OtherConnection(Harness& h) : h_(h) {
    socket::tcp::Socket tcp{socket::tcp::SocketBuffer(65536), socket::tcp::SocketBuffer(65536)};
    tcp.set_nagle_enabled(false);
    if (!tcp.listen_once(h.local_endpoint(), {h.peer_address, OTHER_PORT})) std::abort();
    if (!tcp.bind_delivery_group(h.delivery_group)) std::abort();
    handle_ = h.sockets.add(std::move(tcp));
    auto syn = segment(h.peer_isn, std::nullopt, Control::Syn);
    syn.window_scale = 7;
    syn.sack_permitted = true;
    const auto syn_ack = ours(h.send(syn));
    if (syn_ack.size() != 1) std::abort();
    next_ = syn_ack[0].tcp->seq_number + 1;
    h.send(segment(h.peer_isn + 1, next_));
  }

  // The connection sends a segment and the device acknowledges it; whether it did.
  bool take() {
    auto& tcp = h_.sockets.get<socket::tcp::Socket>(handle_);
    const auto written = tcp.send([](std::span<std::uint8_t> space) {
      const std::size_t n = std::min<std::size_t>(1000, space.size());
      std::fill_n(space.begin(), n, 'o');
      return n;
    });
    if (!written || *written == 0) return false;
    std::size_t sent = 0;
    for (const Sent& s : ours(h_.poll())) sent += s.payload.size();
    if (sent == 0) return false;
    next_ = next_ + sent;
    h_.send(segment(h_.peer_isn + 1, next_));
    return true;
  }

 private:
  wire::tcp::Repr segment(SeqNumber seq, std::optional<SeqNumber> ack,
                          Control control = Control::None) const {
    auto repr = h_.segment(seq, ack, control);
    repr.src_port = OTHER_PORT;
    return repr;
  }
  static std::vector<Sent> ours(std::vector<Sent> sent) {
    std::erase_if(sent, [](const Sent& s) { return !s.tcp || s.tcp->dst_port != OTHER_PORT; });
    return sent;
  }

  Harness& h_;
  iface::SocketHandle handle_;
  SeqNumber next_;
};

TEST(TcpWaitingData, IsGivenUpOnceNeitherThePeerNorItsDeviceTookAnythingForTheBound) {
  // The connection sent its data and the peer took all of it; then its writer has more,
  // which the device's send allowance holds back (the device's other connections fill it),
  // and the device goes silent. Waiting like that counts as the peer's silence only while
  // the device takes nothing on its other connections either. A connection with nothing to
  // send stays, as does one whose peer keeps its window closed and answers every probe (an
  // application that stopped reading, RFC 1122 section 4.2.2.17).
  enum class Device : std::uint8_t { Silent, TakesOtherDataForTenMinutes, WindowClosedProbesAnswered };
  struct Case {
    const char* name;
    bool writer_waits;
    Device device;
    bool given_up;
  };
  const Case cases[] = {
      {"waiting behind the allowance, the device silent", true, Device::Silent, true},
      {"waiting behind the allowance, the device taking other data", true,
       Device::TakesOtherDataForTenMinutes, true},
      {"idle, the device silent", false, Device::Silent, false},
      {"window closed, every probe answered", true, Device::WindowClosedProbesAnswered, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.with_delivery_group = true;
    h.handshake();
    OtherConnection other(h);
    h.write(1000);
    ASSERT_EQ(h.poll().size(), 1u) << c.name;
    auto taken = h.segment(h.peer_isn + 1, h.local_isn + 1 + 1000);
    if (c.device == Device::WindowClosedProbesAnswered) taken.window_len = 0;
    h.send(taken);
    h.advance(Duration::from_secs(10));
    h.poll();
    if (c.writer_waits) {
      ASSERT_TRUE(h.tcp().update_delivery_readiness(h.iface.inner(), true)) << c.name;
    }
    // Since when neither the peer nor its device has taken anything.
    time::Instant last_taken = h.now;

    std::optional<time::Instant> reset_at;
    const time::Instant until = h.now + Duration::from_secs(1500);
    time::Instant next_other = h.now + Duration::from_secs(60);
    const time::Instant other_until = h.now + Duration::from_secs(600);
    while (h.now < until && !reset_at) {
      h.advance(Duration::from_millis(100));
      if (c.device == Device::TakesOtherDataForTenMinutes && h.now >= next_other && h.now <= other_until) {
        ASSERT_TRUE(other.take()) << c.name;
        last_taken = h.now;
        next_other = h.now + Duration::from_secs(60);
      }
      for (const Sent& s : h.poll()) {
        if (s.tcp->dst_port != Harness::PEER_PORT) continue;
        if (s.tcp->control == Control::Rst) reset_at = h.now;
        // A zero-window probe is answered with the window still closed.
        if (c.device == Device::WindowClosedProbesAnswered && s.payload.size() == 1) h.inject(taken);
      }
    }
    EXPECT_EQ(reset_at.has_value(), c.given_up) << c.name;
    if (!reset_at) {
      EXPECT_EQ(h.tcp().state(), State::Established) << c.name;
      continue;
    }
    EXPECT_EQ(*reset_at - last_taken, SILENT_PEER_LIMIT) << c.name;
    EXPECT_FALSE(h.tcp().tuple()) << c.name;
  }
}

}  // namespace waiting_data_test
}  // namespace brastack_test
