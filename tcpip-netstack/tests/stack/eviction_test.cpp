// Which connection gives its socket to a new SYN when every socket is taken: a socket in
// TIME-WAIT first, then a half-open connection whose SYN|ACK has gone unanswered past the
// retransmission timeout; a fresh half-open connection, or one whose handshake the device
// has just completed (its ACK taken in, or still waiting behind a full egress), keeps its
// socket and the SYN waits for the device to send it again.

#include <gtest/gtest.h>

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

// Whether a SYN|ACK comes back for the device's port within a second of virtual time.
Task<bool> answered(StackStream& stream, std::uint16_t port) {
  for (;;) {
    auto packet = co_await rt::timeout(1s, stream.next());
    if (!packet || !*packet) co_return false;
    auto segment = parse_tcp(**packet);
    if (segment && segment->destination.port == port && segment->repr.control == tcp::Control::Syn)
      co_return true;
  }
}

// The next stream the stack admitted from the device's `port`, skipping others.
Task<std::optional<TcpStream>> accepted_from(TcpListener& listener, std::uint16_t port) {
  for (;;) {
    auto stream = co_await rt::timeout(1s, listener.accept());
    if (!stream || !*stream) co_return std::nullopt;
    if ((*stream)->source().port == port) co_return std::move(**stream);
  }
}

// What holds the stack's sockets when the new SYN comes, beside the first connection.
enum class Holder : std::uint8_t {
  FreshHalfOpen,           // the first connection, its SYN|ACK just sent
  StaleHalfOpen,           // the first connection, its SYN|ACK unanswered for 1.5 s
  HandshakeJustCompleted,  // as stale, but its ACK comes right before the SYN
  AckBehindFullEgress,     // as just completed, but the stack's egress is full: the ACK waits
  TimeWaitBesideFreshHalfOpen,
};

struct EvictionCase {
  const char* name;
  Holder holder;
  bool answered;    // the new SYN is answered at once
  bool first_kept;  // the first connection lives on and carries its data
};

Task<void> new_syn_finds_every_socket_taken(EvictionCase c) {
  test_support::CapturedLog log("netstack_brastack::tcp=warn");
  const bool with_time_wait = c.holder == Holder::TimeWaitBesideFreshHalfOpen;
  const bool acked_first = c.holder == Holder::HandshakeJustCompleted || c.holder == Holder::AckBehindFullEgress;
  // One outbound packet fills the egress: the SYN|ACK sent again while the device waits.
  auto built = build_stack(std::move(StackBuilder()
                                         .tcp_socket_limit(with_time_wait ? 2 : 1)
                                         .stack_queue_capacity(c.holder == Holder::AckBehindFullEgress ? 1 : 1024)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto& sink = built.stack.sink();
  auto& out = built.stack.stream();
  std::optional<TcpStream> closed;
  if (with_time_wait) {
    DeviceConnection device{&sink, &out, {DEVICE.ip, CLOSED_PORT}};
    CO_ASSERT_TRUE(co_await device.open(), c.name);
    closed = co_await accepted_from(*built.listener, CLOSED_PORT);
    CO_ASSERT_TRUE(closed, c.name);
    CO_ASSERT_TRUE(co_await device.close_into_time_wait(*closed), c.name);
  }

  DeviceConnection first{&sink, &out, {DEVICE.ip, FIRST_PORT}};
  co_await first.send(syn_repr(first.next.value()));
  auto syn_ack = co_await next_segment(out);
  CO_ASSERT_TRUE(syn_ack && syn_ack->repr.control == tcp::Control::Syn, c.name);
  first.next = first.next + 1;
  first.acked = syn_ack->repr.seq_number + 1;
  if (c.holder != Holder::FreshHalfOpen && !with_time_wait) co_await rt::sleep(1500ms);
  if (acked_first) co_await first.send(first.segment());

  co_await sink.send(syn({DEVICE.ip, NEW_PORT}));
  // The stack takes both in (on virtual time, before any time passes) before the reads below
  // make room in its egress.
  if (c.holder == Holder::AckBehindFullEgress) co_await rt::sleep(1ms);
  EXPECT_EQ(co_await answered(out, NEW_PORT), c.answered) << c.name;

  if (!acked_first) co_await first.send(first.segment());
  co_await first.send_data("hello");
  auto stream = co_await accepted_from(*built.listener, FIRST_PORT);
  CO_ASSERT_TRUE(stream, c.name);
  std::vector<std::uint8_t> buffer(16);
  auto read = co_await rt::timeout(1s, stream->read(buffer));
  const bool carried = read && *read && **read == 5;
  EXPECT_EQ(carried && !stream->is_lost(), c.first_kept) << c.name;

  // A socket in TIME-WAIT giving way gives up nothing, nor does a SYN refused: no line says a
  // connection was given up. (The line of one given up comes at most once a second, so another
  // test's may have held this one's back.)
  if (c.first_kept) {
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("given up"), std::string::npos) << c.name << ": " << line;
    }
  }
  runner.abort();
}

TEST(StackEviction, ANewSynTakesATimeWaitSocketOrAStaleHalfOpenOneAndNeverAFreshOrEstablishedConnection) {
  const EvictionCase cases[] = {
      {"a fresh half-open connection keeps its socket", Holder::FreshHalfOpen, false, true},
      {"a half-open connection unanswered past the retransmission timeout gives way", Holder::StaleHalfOpen, true,
       false},
      {"a connection whose handshake the device has just completed keeps its socket",
       Holder::HandshakeJustCompleted, false, true},
      {"a connection whose completing ACK waits behind a full egress keeps its socket", Holder::AckBehindFullEgress,
       false, true},
      {"a socket in TIME-WAIT gives way before a fresh half-open connection", Holder::TimeWaitBesideFreshHalfOpen,
       true, true},
  };
  for (const EvictionCase& c : cases) {
    run_virtual([c] { return new_syn_finds_every_socket_taken(c); });
  }
}

}  // namespace stack_eviction_test
}  // namespace netstack_test
