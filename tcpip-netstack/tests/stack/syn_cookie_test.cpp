// A stack whose sockets half-open connections hold, unanswered past their SYN|ACKs' first
// re-send, answers a SYN with a SYN cookie and creates nothing: an ACK that answers the cookie
// opens the connection in the place of the oldest half-open one, and it keeps the MSS, window
// scale, SACK and timestamps the SYN asked for; a forged one (another hash, tuple, initial
// sequence number or options, a cookie past its time) gets the reset of an unknown
// connection. Where completed connections hold every socket, a SYN is refused.

#include <gtest/gtest.h>

#include "../support/device_peer.hpp"
#include "../support/echo.hpp"
#include "../support/run.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace stack_syn_cookie_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using namespace std::chrono_literals;

using Packets = rt::mpsc::Sender<std::vector<std::uint8_t>>;

// The stack's segments to the device's address.
Task<void> route(StackStream* stream, rt::mpsc::Sender<SegmentOut> to) {
  for (;;) {
    auto packet = co_await stream->next();
    if (!packet) co_return;
    auto segment = parse_tcp(*packet);
    if (!segment || segment->destination.ip != DEVICE.ip) continue;
    if (!co_await to.send(std::move(*segment))) co_return;
  }
}

// The next segment to the device's `port` within `bound`, skipping those to its other ports.
Task<std::optional<SegmentOut>> next_to(rt::mpsc::Receiver<SegmentOut>& segments, std::uint16_t port,
                                        std::chrono::milliseconds bound = 1000ms) {
  const auto until = rt::now() + bound;
  for (;;) {
    auto got = co_await rt::timeout_at(until, segments.recv());
    if (!got || !*got) co_return std::nullopt;
    if ((*got)->destination.port == port) co_return std::move(**got);
  }
}

// The device's SYN: MSS 1,380 (1,360 in the stack's table), window scale, SACK, timestamps.
tcp::Repr client_syn(std::uint32_t seq) {
  auto repr = syn_repr(seq);
  repr.max_seg_size = 1380;
  repr.timestamp = tcp::TimestampRepr{4242, 0};
  return repr;
}

// The ACK that answers a SYN|ACK, as the device sends it.
tcp::Repr answer(const DeviceConnection& device, const SegmentOut& syn_ack) {
  auto repr = device.segment();
  repr.timestamp = tcp::TimestampRepr{4243, syn_ack.repr.timestamp ? syn_ack.repr.timestamp->tsval : 0};
  return repr;
}

// Echoes every connection, counting them.
Task<void> count_and_echo(netstack_brastack::tcp::TcpListener* listener, std::size_t* accepted) {
  while (auto stream = co_await listener->accept()) {
    ++*accepted;
    rt::spawn(echo(std::move(*stream))).detach();
  }
}

struct Rig {
  netstack_brastack::stack::BuiltStack built;
  Packets packets;
  rt::mpsc::Receiver<SegmentOut> segments;
  std::vector<rt::AbortHandle> tasks;
  std::size_t accepted = 0;  // by the echo server, when there is one

  Task<void> send(const SocketAddress& from, const tcp::Repr& repr) {
    (void)co_await packets.send(tcp_packet(from, HOME, repr));
  }
  // A SYN from a source that never answers takes the stack's one socket, and holds it past
  // its SYN|ACK's first re-send.
  Task<void> hold_the_socket() {
    (void)co_await packets.send(syn({platform::net::IpAddr::v4(10, 99, 0, 1), 1024}, HOME, 7));
    co_await rt::sleep(1s);
  }
  // The device's SYN from `port` and the stack's answer.
  Task<std::optional<SegmentOut>> syn_from(DeviceConnection& device) {
    co_await send(device.device, client_syn(device.next.value()));
    auto syn_ack = co_await next_to(segments, device.device.port);
    if (syn_ack && syn_ack->repr.control == tcp::Control::Syn) {
      device.next = device.next + 1;
      device.acked = syn_ack->repr.seq_number + 1;
    }
    co_return syn_ack;
  }
  // Whether the stack resets what the device sent from `port` at once.
  Task<bool> reset(std::uint16_t port) {
    auto segment = co_await next_to(segments, port);
    co_return segment && segment->repr.control == tcp::Control::Rst;
  }
  ~Rig() {
    for (auto& task : tasks) task.abort();
  }
};

// A stack of one socket, with an echo server on it or none.
std::unique_ptr<Rig> make_rig(bool echo_server) {
  auto built = build_stack(std::move(StackBuilder().tcp_socket_limit(1).device_mtu(1500)));
  auto [packets, to_feed] = rt::mpsc::channel<std::vector<std::uint8_t>>(64);
  auto [segments_sender, segments] = rt::mpsc::channel<SegmentOut>(256);
  std::unique_ptr<Rig> rig(new Rig{std::move(built), std::move(packets), std::move(segments), {}});
  rig->tasks.push_back(rt::spawn(std::move(*rig->built.runner)).abort_handle());
  if (echo_server) rig->tasks.push_back(rt::spawn(count_and_echo(&*rig->built.listener, &rig->accepted)).abort_handle());
  rig->tasks.push_back(rt::spawn(feed(std::move(to_feed), &rig->built.stack.sink())).abort_handle());
  rig->tasks.push_back(rt::spawn(route(&rig->built.stack.stream(), std::move(segments_sender))).abort_handle());
  return rig;
}

Task<void> forged_cookies_open_nothing_and_a_valid_one_opens_one_connection() {
  auto rig = make_rig(true);
  co_await rig->hold_the_socket();
  DeviceConnection device{nullptr, nullptr};
  auto syn_ack = co_await rig->syn_from(device);
  CO_ASSERT_TRUE(syn_ack && syn_ack->repr.control == tcp::Control::Syn);
  // The cookie keeps what the SYN asked for: the SYN|ACK announces window scaling and SACK,
  // which the ACK's timestamp echo brings back.
  EXPECT_TRUE(syn_ack->repr.window_scale.has_value());
  EXPECT_TRUE(syn_ack->repr.sack_permitted);
  CO_ASSERT_TRUE(syn_ack->repr.timestamp.has_value());
  EXPECT_EQ(syn_ack->repr.timestamp->tsecr, 4242u);
  co_await rt::sleep(10ms);
  const std::size_t holder = rig->accepted;  // the half-open connection's stream
  EXPECT_EQ(holder, 1u) << "nothing is created for the SYN";

  const tcp::Repr valid = answer(device, *syn_ack);
  struct Forged {
    const char* name;
    SocketAddress from;
    tcp::Repr repr;
  };
  auto other_hash = valid;
  other_hash.ack_number = *valid.ack_number + 1;
  auto other_options = valid;
  other_options.timestamp->tsecr ^= 1;  // the echo says another window scale
  auto other_sequence = valid;
  other_sequence.seq_number = valid.seq_number + 1;
  // Not forged, but a client that closed before it sent a byte: nothing to open a
  // connection for.
  auto closed = valid;
  closed.control = tcp::Control::Fin;
  const Forged forged[] = {
      {"another hash", device.device, other_hash},
      {"another tuple", {DEVICE.ip, static_cast<std::uint16_t>(DEVICE.port + 1)}, valid},
      {"other options", device.device, other_options},
      {"another initial sequence number", device.device, other_sequence},
      {"a FIN without data", device.device, closed},
  };
  for (const Forged& f : forged) {
    co_await rig->send(f.from, f.repr);
    EXPECT_TRUE(co_await rig->reset(f.from.port)) << f.name;
    EXPECT_EQ(rig->accepted, holder) << f.name;
  }

  // The valid ACK opens one connection, which carries data both ways; the stack's segments
  // are of the MSS the SYN asked for, rounded down to 1,360, less the timestamp option.
  co_await rig->send(device.device, valid);
  const std::string sent(1400, 'x');
  auto data = device.segment(tcp::Control::Psh);
  data.timestamp = tcp::TimestampRepr{4244, syn_ack->repr.timestamp->tsval};
  data.payload = platform::as_bytes(sent);
  co_await rig->send(device.device, data);
  device.next = device.next + sent.size();
  std::string echoed;
  std::size_t largest = 0;
  while (echoed.size() < sent.size()) {
    auto segment = co_await next_to(rig->segments, device.device.port);
    CO_ASSERT_TRUE(segment);
    EXPECT_NE(segment->repr.control, tcp::Control::Rst);
    CO_ASSERT_TRUE(segment->repr.timestamp.has_value());
    if (segment->payload.empty() || segment->repr.seq_number != device.acked) continue;
    echoed.append(segment->payload.begin(), segment->payload.end());
    largest = std::max(largest, segment->payload.size());
    device.acked = device.acked + segment->payload.size();
    auto ack = device.segment();
    ack.timestamp = tcp::TimestampRepr{4245, segment->repr.timestamp->tsval};
    co_await rig->send(device.device, ack);
  }
  EXPECT_EQ(echoed, sent);
  EXPECT_EQ(largest, 1360u - 12u);
  EXPECT_EQ(rig->accepted, holder + 1);
}

TEST(StackSynCookie, AForgedCookieOpensNothingAndAValidOneOpensOneConnectionWithWhatTheSynAsked) {
  run_virtual(forged_cookies_open_nothing_and_a_valid_one_opens_one_connection);
}

Task<void> an_expired_cookie_is_reset_and_completed_connections_are_never_given_up() {
  auto rig = make_rig(false);
  co_await rig->hold_the_socket();
  DeviceConnection late{nullptr, nullptr, {DEVICE.ip, 40001}};
  auto old_syn_ack = co_await rig->syn_from(late);
  CO_ASSERT_TRUE(old_syn_ack && old_syn_ack->repr.control == tcp::Control::Syn);
  // Past a cookie's time (at most two minutes). The half-open connection still holds the
  // socket (nobody took its stream), and cookies are being sent again when the ACK comes.
  co_await rt::sleep(130s);
  DeviceConnection fresh{nullptr, nullptr, {DEVICE.ip, 40002}};
  auto fresh_syn_ack = co_await rig->syn_from(fresh);
  CO_ASSERT_TRUE(fresh_syn_ack && fresh_syn_ack->repr.control == tcp::Control::Syn);
  co_await rig->send(late.device, answer(late, *old_syn_ack));
  EXPECT_TRUE(co_await rig->reset(late.device.port));

  // The fresh cookie's ACK takes the half-open connection's place.
  co_await rig->send(fresh.device, answer(fresh, *fresh_syn_ack));
  co_await rt::sleep(10ms);
  std::size_t fresh_streams = 0;
  while (auto stream = rig->built.listener->try_accept()) {
    if (stream->source() != fresh.device) continue;
    EXPECT_FALSE(stream->is_lost());
    ++fresh_streams;
  }
  EXPECT_EQ(fresh_streams, 1u);
  // Its handshake completed, it gives way to no SYN: a new SYN is refused, not answered with a
  // cookie its client could not use, and the device sends it again.
  DeviceConnection refused{nullptr, nullptr, {DEVICE.ip, 40003}};
  EXPECT_FALSE(co_await rig->syn_from(refused));
}

TEST(StackSynCookie, AnExpiredCookieIsResetAndACompletedConnectionGivesWayToNoSyn) {
  run_virtual(an_expired_cookie_is_reset_and_completed_connections_are_never_given_up);
}

Task<void> proven_clients_wait_for_a_socket() {
  auto rig = make_rig(true);
  co_await rig->hold_the_socket();
  // Three clients' SYNs, each answered with a cookie while the half-open connection may give
  // way; the first ACK takes its place.
  DeviceConnection first{nullptr, nullptr, {DEVICE.ip, 40001}};
  DeviceConnection quiet{nullptr, nullptr, {DEVICE.ip, 40002}};
  DeviceConnection closing{nullptr, nullptr, {DEVICE.ip, 40003}};
  std::vector<SegmentOut> syn_acks;
  for (DeviceConnection* client : {&first, &quiet, &closing}) {
    auto syn_ack = co_await rig->syn_from(*client);
    CO_ASSERT_TRUE(syn_ack && syn_ack->repr.control == tcp::Control::Syn);
    syn_acks.push_back(std::move(*syn_ack));
  }
  co_await rig->send(first.device, answer(first, syn_acks[0]));
  // The two others find no socket: they wait, their segments dropped, not reset. One of them
  // closes before it sent a byte, which ends its wait with the reset of an unknown connection.
  co_await rig->send(quiet.device, answer(quiet, syn_acks[1]));
  co_await rig->send(closing.device, answer(closing, syn_acks[2]));
  auto data = answer(quiet, syn_acks[1]);
  data.control = tcp::Control::Psh;
  data.payload = platform::as_bytes(std::string_view("dropped"));
  co_await rig->send(quiet.device, data);
  auto fin = answer(closing, syn_acks[2]);
  fin.control = tcp::Control::Fin;
  co_await rig->send(closing.device, fin);
  EXPECT_TRUE(co_await rig->reset(closing.device.port));
  co_await rt::sleep(10ms);
  EXPECT_EQ(rig->accepted, 2u);  // the holder's stream and the first client's
  EXPECT_FALSE(co_await next_to(rig->segments, quiet.device.port)) << "nothing for the waiting client";

  // The first client resets its connection: its socket goes, and the client that waits, which
  // sends nothing more (its server speaks first), gets it with the ACK that proved it.
  auto reset = answer(first, syn_acks[0]);
  reset.control = tcp::Control::Rst;
  co_await rig->send(first.device, reset);
  const auto bound = rt::now() + 2s;
  while (rig->accepted < 3 && rt::now() < bound) co_await rt::sleep(10ms);
  EXPECT_EQ(rig->accepted, 3u);
  // Its connection is open: what it sends now is echoed.
  auto hello = answer(quiet, syn_acks[1]);
  hello.control = tcp::Control::Psh;
  hello.payload = platform::as_bytes(std::string_view("hello"));
  co_await rig->send(quiet.device, hello);
  std::string echoed;
  while (echoed.size() < 5) {
    auto segment = co_await next_to(rig->segments, quiet.device.port);
    CO_ASSERT_TRUE(segment);
    CO_ASSERT_TRUE(segment->repr.control != tcp::Control::Rst);
    echoed.append(segment->payload.begin(), segment->payload.end());
  }
  EXPECT_EQ(echoed, "hello");
  co_await rt::sleep(1s);
  EXPECT_EQ(rig->accepted, 3u) << "the client that closed got no connection";
}

TEST(StackSynCookie, AProvenClientThatFindsNoSocketWaitsForOneAndItsConnectionOpensWhenOneFrees) {
  run_virtual(proven_clients_wait_for_a_socket);
}

}  // namespace stack_syn_cookie_test
}  // namespace netstack_test
