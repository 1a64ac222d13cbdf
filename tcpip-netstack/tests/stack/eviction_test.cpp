// Which connection gives its socket to a new client when every socket is taken: a socket in
// TIME-WAIT to a new SYN at once; else, once the oldest half-open connection's SYN|ACK has gone
// unanswered past its first re-send, the SYN is answered with a SYN cookie, and the ACK that
// proves the client takes that connection's socket. A half-open connection younger than that
// keeps its socket (its own ACK may still come), and the SYN is not answered: the device sends
// it again. A connection whose handshake the device has completed (its ACK taken in, or still
// waiting behind a full egress) keeps its socket, and the proven client waits for one.

#include <gtest/gtest.h>

#include <deque>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace stack_eviction_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpListener;
using netstack_brastack::tcp::TcpStream;
using namespace std::chrono_literals;

constexpr std::uint16_t FIRST_PORT = 40001;
constexpr std::uint16_t NEW_PORT = 40002;
constexpr std::uint16_t CLOSED_PORT = 40009;

// The SYN|ACK that comes back for the device's port within a second of virtual time.
Task<std::optional<SegmentOut>> answer_to(StackStream& stream, std::uint16_t port) {
  for (;;) {
    auto packet = co_await rt::timeout(1s, stream.next());
    if (!packet || !*packet) co_return std::nullopt;
    auto segment = parse_tcp(**packet);
    if (segment && segment->destination.port == port && segment->repr.control == tcp::Control::Syn)
      co_return segment;
  }
}

// The streams the stack admitted, each held until the test ends.
struct Accepted {
  TcpListener* listener;
  std::deque<TcpStream> streams;

  // The stream from the device's `port`, waiting a second for it at most.
  Task<TcpStream*> from(std::uint16_t port) {
    for (;;) {
      for (TcpStream& stream : streams) {
        if (stream.source().port == port) co_return &stream;
      }
      auto stream = co_await rt::timeout(1s, listener->accept());
      if (!stream || !*stream) co_return nullptr;
      streams.push_back(std::move(**stream));
    }
  }
};

// What holds the stack's sockets when the new client comes, beside the first connection.
enum class Holder : std::uint8_t {
  FreshHalfOpen,           // the first connection, its SYN|ACK just sent
  StaleHalfOpen,           // the first connection, its SYN|ACK unanswered for 1.5 s
  HandshakeJustCompleted,  // as stale, but its ACK comes right before the client's
  AckBehindFullEgress,     // as just completed, but the stack's egress is full: the ACK waits
  TimeWaitBesideFreshHalfOpen,
};

struct EvictionCase {
  const char* name;
  Holder holder;
  bool answered;    // the new client's SYN is answered at once
  bool served;      // its connection is made by its first ACK
  bool first_kept;  // the first connection lives on and carries its data
};

Task<void> new_client_finds_every_socket_taken(EvictionCase c) {
  test_support::CapturedLog log("netstack_brastack::tcp=warn");
  const bool with_time_wait = c.holder == Holder::TimeWaitBesideFreshHalfOpen;
  const bool behind_full_egress = c.holder == Holder::AckBehindFullEgress;
  // One outbound packet fills the egress: the SYN|ACK sent again while the device waits.
  auto built = build_stack(std::move(
      StackBuilder().tcp_socket_limit(with_time_wait ? 2 : 1).stack_queue_capacity(behind_full_egress ? 1 : 1024)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto& sink = built.stack.sink();
  auto& out = built.stack.stream();
  Accepted accepted{&*built.listener, {}};
  if (with_time_wait) {
    DeviceConnection device{&sink, &out, {DEVICE.ip, CLOSED_PORT}};
    CO_ASSERT_TRUE(co_await device.open(), c.name);
    TcpStream* closed = co_await accepted.from(CLOSED_PORT);
    CO_ASSERT_TRUE(closed, c.name);
    CO_ASSERT_TRUE(co_await device.close_into_time_wait(*closed), c.name);
  }

  DeviceConnection first{&sink, &out, {DEVICE.ip, FIRST_PORT}};
  co_await first.send(syn_repr(first.next.value()));
  auto syn_ack = co_await next_segment(out);
  CO_ASSERT_TRUE(syn_ack && syn_ack->repr.control == tcp::Control::Syn, c.name);
  first.next = first.next + 1;
  first.acked = syn_ack->repr.seq_number + 1;
  if (c.holder != Holder::FreshHalfOpen && c.holder != Holder::TimeWaitBesideFreshHalfOpen) {
    co_await rt::sleep(1500ms);
    // The SYN|ACK sent again (at 0.7 s) leaves the egress, which holds one packet.
    if (behind_full_egress) (void)co_await next_segment(out);
  }

  // The new client's SYN: answered at once, from the socket in TIME-WAIT or with a SYN
  // cookie, or not at all.
  DeviceConnection client{&sink, &out, {DEVICE.ip, NEW_PORT}};
  co_await client.send(syn_repr(client.next.value()));
  auto client_syn_ack = co_await answer_to(out, NEW_PORT);
  EXPECT_EQ(client_syn_ack.has_value(), c.answered) << c.name;
  if (client_syn_ack) {
    client.next = client.next + 1;
    client.acked = client_syn_ack->repr.seq_number + 1;
  }

  const bool acked_first = c.holder == Holder::HandshakeJustCompleted || behind_full_egress;
  if (behind_full_egress) {
    // The first connection's SYN|ACK, sent again (at 2.1 s), fills the egress; the device's
    // ACK then waits in the stack's queue.
    co_await rt::sleep(1000ms);
  }
  if (acked_first) co_await first.send(first.segment());
  if (client_syn_ack) co_await client.send_data("new");
  co_await rt::sleep(1ms);
  if (behind_full_egress) (void)co_await next_segment(out);  // room again

  TcpStream* client_stream = client_syn_ack ? co_await accepted.from(NEW_PORT) : nullptr;
  bool served = false;
  if (client_stream) {
    std::vector<std::uint8_t> buffer(16);
    auto read = co_await rt::timeout(1s, client_stream->read(buffer));
    served = read && *read && **read == 3;
  }
  EXPECT_EQ(served, c.served) << c.name;

  if (!acked_first) co_await first.send(first.segment());
  co_await first.send_data("hello");
  TcpStream* stream = co_await accepted.from(FIRST_PORT);
  CO_ASSERT_TRUE(stream, c.name);
  std::vector<std::uint8_t> buffer(16);
  auto read = co_await rt::timeout(1s, stream->read(buffer));
  const bool carried = read && *read && **read == 5;
  EXPECT_EQ(carried && !stream->is_lost(), c.first_kept) << c.name;

  // A socket in TIME-WAIT giving way gives up nothing, nor does a client that waits: no line
  // says a connection was given up. (The line of one given up comes at most once a second, so
  // another test's may have held this one's back.)
  if (c.first_kept) {
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("given up"), std::string::npos) << c.name << ": " << line;
    }
  }
  runner.abort();
}

TEST(StackEviction, AProvenClientTakesATimeWaitSocketOrAStaleHalfOpenOneAndNeverACompletedConnection) {
  const EvictionCase cases[] = {
      {"a fresh half-open connection keeps its socket; the SYN is not answered", Holder::FreshHalfOpen, false,
       false, true},
      {"one whose SYN|ACK has gone unanswered past its first re-send gives way to a client its cookie proved",
       Holder::StaleHalfOpen, true, true, false},
      {"a connection whose handshake the device has just completed keeps its socket",
       Holder::HandshakeJustCompleted, true, false, true},
      {"a connection whose completing ACK waits behind a full egress keeps its socket",
       Holder::AckBehindFullEgress, true, false, true},
      {"a socket in TIME-WAIT gives way to a new SYN before a fresh half-open connection",
       Holder::TimeWaitBesideFreshHalfOpen, true, true, true},
  };
  for (const EvictionCase& c : cases) {
    run_virtual([c] { return new_client_finds_every_socket_taken(c); });
  }
}

}  // namespace stack_eviction_test
}  // namespace netstack_test
