// Whole connections through the packet pipe, the runner and the stream handles.

#include <gtest/gtest.h>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace connection_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::BuiltStack;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpSocketState;
using netstack_brastack::tcp::TcpStream;

Task<void> data_both_ways_and_close() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  EXPECT_EQ(stream->source(), DEVICE);
  EXPECT_EQ(stream->destination(), HOME);

  co_await device.send_data("hello, home", tcp::Control::Fin);
  std::string got;
  std::vector<std::uint8_t> buffer(64);
  for (;;) {
    const std::size_t n = (co_await stream->read(buffer)).value_or(0);
    if (n == 0) break;
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(got, "hello, home");

  const std::string reply(100000, 'r');
  auto written = co_await stream->write_all(platform::as_bytes(reply));
  CO_ASSERT_TRUE(written, written.error().message);
  EXPECT_EQ(co_await device.receive(reply.size()), reply);

  // Our FIN after the data; the device acknowledges it, and the connection is gone.
  auto shutdown = rt::spawn(stream->shutdown());
  for (;;) {
    auto segment = co_await next_segment(built.stack.stream());
    CO_ASSERT_TRUE(segment);
    if (segment->repr.control == tcp::Control::Fin) {
      device.acked = segment->repr.seq_number + 1;
      break;
    }
  }
  co_await device.send(device.segment());
  co_await shutdown;
  EXPECT_EQ(stream->control()->send_state, TcpSocketState::Closed);
  runner.abort();
}

TEST(StackConnection, DataBothWaysAndAnOrderlyClose) {
  run_virtual(data_both_ways_and_close);
}

Task<void> stream_dropped_before_the_handshake_ends() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  co_await device.send(syn_repr(device.next.value()));
  auto syn_ack = co_await next_segment(built.stack.stream());
  CO_ASSERT_TRUE(syn_ack && syn_ack->repr.control == tcp::Control::Syn);
  // The caller gives up on the connection while the device's ACK is still on its way.
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  stream.reset();
  co_await rt::sleep(std::chrono::milliseconds(1));
  device.next = device.next + 1;
  device.acked = syn_ack->repr.seq_number + 1;
  co_await device.send(device.segment());
  // The FIN follows the handshake, in its own place after the SYN.
  auto fin = co_await next_segment(built.stack.stream());
  CO_ASSERT_TRUE(fin);
  EXPECT_EQ(fin->repr.control, tcp::Control::Fin);
  EXPECT_EQ(fin->repr.seq_number, syn_ack->repr.seq_number + 1);
  device.acked = fin->repr.seq_number + 1;
  co_await device.send(device.segment(tcp::Control::Fin));
  auto last = co_await next_segment(built.stack.stream());
  CO_ASSERT_TRUE(last);
  EXPECT_EQ(last->repr.ack_number, device.next + 1);
  runner.abort();
}

TEST(StackConnection, AStreamDroppedBeforeTheHandshakeEndsClosesWithAFinAfterIt) {
  run_virtual(stream_dropped_before_the_handshake_ends);
}

// The stack closes first and the device's FIN puts the socket in TIME-WAIT; the device then
// opens the same connection again, with a sequence number beyond the old one's (as Linux
// does): answered at once with a SYN|ACK, not held off until TIME-WAIT ends, whose ISS lies
// above the old connection's SND.NXT, so that none of the old segments can land in the new
// one (RFC 1122 section 4.2.2.13, RFC 6191). Twenty times over, each new connection closing
// as the one before: a random ISS falls behind in half of the reopens.
Task<void> syn_reopens_time_wait() {
  constexpr int REOPENS = 20;
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  for (int reopen = 0; reopen < REOPENS; ++reopen) {
    auto shutdown = rt::spawn(stream->shutdown());
    std::optional<SegmentOut> fin;
    while (!fin || fin->repr.control != tcp::Control::Fin) {
      fin = co_await next_segment(built.stack.stream());
      CO_ASSERT_TRUE(fin, reopen);
    }
    const tcp::SeqNumber old_snd_nxt = fin->repr.seq_number + 1;
    device.acked = old_snd_nxt;
    co_await device.send(device.segment(tcp::Control::Fin));
    device.next = device.next + 1;
    auto last_ack = co_await next_segment(built.stack.stream());
    CO_ASSERT_TRUE(last_ack, reopen);
    co_await rt::sleep(std::chrono::milliseconds(1));

    DeviceConnection again{&built.stack.sink(), &built.stack.stream()};
    again.next = device.next + 100000;
    co_await again.send(syn_repr(again.next.value()));
    auto syn_ack = co_await next_segment(built.stack.stream());
    CO_ASSERT_TRUE(syn_ack && syn_ack->repr.control == tcp::Control::Syn, reopen);
    EXPECT_GT(syn_ack->repr.seq_number, old_snd_nxt)
        << reopen << ": ISS " << syn_ack->repr.seq_number.value() << ", old SND.NXT " << old_snd_nxt.value();
    again.next = again.next + 1;
    again.acked = syn_ack->repr.seq_number + 1;
    co_await again.send(again.segment());
    auto new_stream = co_await rt::timeout(std::chrono::seconds(1), built.listener->accept());
    CO_ASSERT_TRUE(new_stream && *new_stream, reopen);
    co_await again.send_data("again", tcp::Control::Psh);
    std::vector<std::uint8_t> buffer(16);
    auto n = co_await rt::timeout(std::chrono::seconds(1), (*new_stream)->read(buffer));
    CO_ASSERT_TRUE(n && *n, reopen);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**n)), "again");
    // The old connection is over for its stream.
    co_await shutdown;
    EXPECT_EQ(stream->control()->send_state, TcpSocketState::Closed) << reopen;
    stream = std::move(*new_stream);
    device = again;
  }
  runner.abort();
}

TEST(StackConnection, ANewerSynForAConnectionInTimeWaitOpensItAgainAtOnce) {
  run_virtual(syn_reopens_time_wait);
}

// How a connection may end, whether its stream hears that the stack lost it, and how its
// reader hears the end. Whenever it ended before an orderly close, the stream's owner is told
// at once, so that whatever it holds for the connection on its other side can go; and a
// reset, whenever it came, reads as a reset unless the device's FIN came before it, so that
// a cut-off upload never reads as a whole one.
enum class Ending : std::uint8_t {
  DeviceReset,
  DeviceResetAfterTheStacksFin,
  DeviceResetAfterItsFin,
  ProvenClientTakesItsPlace,
  DeviceFallsSilent,
  OrderlyClose
};

struct EndingCase {
  const char* name;
  Ending ending;
  bool lost;
  const char* read;  // what the reader gets, before...
  bool read_reset;   // ...a reset, or else an end of stream
};

// Reads what the stack sends, as a device that has gone away.
Task<void> drain(netstack_brastack::stack::StackStream* stream) {
  for (;;) {
    auto packet = co_await stream->next();
    if (!packet) co_return;
  }
}

struct ReadToEnd {
  std::string text;
  bool reset = false;
};

Task<ReadToEnd> read_to_end(TcpStream& stream) {
  ReadToEnd got;
  std::vector<std::uint8_t> buffer(16);
  for (;;) {
    auto n = co_await stream.read(buffer);
    if (!n) {
      got.reset = n.error().kind == netstack_brastack::IoErrorKind::ConnectionReset;
      co_return got;
    }
    if (*n == 0) co_return got;
    got.text.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Sends nothing more: waits for the stack's FIN and acknowledges it.
Task<bool> acknowledge_fin(DeviceConnection& device, StackStream& out) {
  for (;;) {
    auto segment = co_await next_segment(out);
    if (!segment) co_return false;
    if (segment->repr.control == tcp::Control::Fin) {
      device.acked = segment->repr.seq_number + 1;
      co_await device.send(device.segment());
      co_return true;
    }
  }
}

Task<void> connection_ends(EndingCase c) {
  auto built = build_stack(std::move(StackBuilder().tcp_socket_limit(1)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto& stream_out = built.stack.stream();
  DeviceConnection device{&built.stack.sink(), &stream_out};
  if (c.ending == Ending::ProvenClientTakesItsPlace) {
    // Half-open: the device never answers the SYN|ACK.
    co_await device.send(syn_repr(device.next.value()));
    auto syn_ack = co_await next_segment(stream_out);
    CO_ASSERT_TRUE(syn_ack && syn_ack->repr.control == tcp::Control::Syn, c.name);
  } else {
    CO_ASSERT_TRUE(co_await device.open(), c.name);
  }
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream, c.name);
  EXPECT_FALSE(stream->is_lost()) << c.name;
  std::optional<rt::JoinHandle<void>> drainer;
  std::optional<rt::JoinHandle<void>> shutdown;
  std::optional<ReadToEnd> read;
  switch (c.ending) {
    case Ending::DeviceReset:
      co_await device.send_data("upload");
      co_await rt::sleep(std::chrono::milliseconds(1));
      co_await device.send(device.segment(tcp::Control::Rst));
      break;
    case Ending::DeviceResetAfterTheStacksFin:
      // The stream's owner has ended its side; the device uploads, and cuts the upload off.
      shutdown.emplace(rt::spawn(stream->shutdown()));
      CO_ASSERT_TRUE(co_await acknowledge_fin(device, stream_out), c.name);
      co_await device.send_data("upload");
      co_await rt::sleep(std::chrono::milliseconds(1));
      co_await device.send(device.segment(tcp::Control::Rst));
      break;
    case Ending::DeviceResetAfterItsFin:
      // The upload is whole; the device's application then resets the connection.
      co_await device.send_data("upload", tcp::Control::Fin);
      co_await rt::sleep(std::chrono::milliseconds(1));
      co_await device.send(device.segment(tcp::Control::Rst));
      break;
    case Ending::ProvenClientTakesItsPlace: {
      // Once the half-open connection's SYN|ACK has gone unanswered past its first re-send,
      // another client's SYN is answered with a SYN cookie; its ACK proves it and takes the
      // half-open connection's socket.
      co_await rt::sleep(std::chrono::seconds(1));
      DeviceConnection client{&built.stack.sink(), &stream_out, {DEVICE.ip, static_cast<std::uint16_t>(DEVICE.port + 1)}};
      CO_ASSERT_TRUE(co_await client.open(), c.name);
      break;
    }
    case Ending::DeviceFallsSilent:
      // Keep-alives go unanswered until the stack's inactivity limit ends the connection.
      drainer.emplace(rt::spawn(drain(&stream_out)));
      break;
    case Ending::OrderlyClose: {
      co_await device.send_data("bye", tcp::Control::Fin);
      read = co_await read_to_end(*stream);
      shutdown.emplace(rt::spawn(stream->shutdown()));
      CO_ASSERT_TRUE(co_await acknowledge_fin(device, stream_out), c.name);
      break;
    }
  }
  auto heard = co_await rt::timeout(std::chrono::hours(3), stream->lost());
  EXPECT_EQ(heard.has_value(), c.lost) << c.name;
  EXPECT_EQ(stream->is_lost(), c.lost) << c.name;
  if (!read) read = co_await read_to_end(*stream);
  EXPECT_EQ(read->text, c.read) << c.name;
  EXPECT_EQ(read->reset, c.read_reset) << c.name;
  // Either way the connection is over for the stream.
  EXPECT_EQ(stream->control()->send_state, TcpSocketState::Closed) << c.name;
  if (shutdown) EXPECT_TRUE(co_await rt::timeout(WAIT_BOUND, std::move(*shutdown))) << c.name;
  if (drainer) drainer->abort();
  runner.abort();
}

TEST(StackConnection, AStreamHearsAtOnceWhenTheStackLosesItsConnectionAndNotAfterAnOrderlyClose) {
  const EndingCase cases[] = {
      {"the device resets it", Ending::DeviceReset, true, "upload", true},
      {"the device resets it after the stack's FIN", Ending::DeviceResetAfterTheStacksFin, true, "upload",
       true},
      {"the device resets it after its own FIN", Ending::DeviceResetAfterItsFin, true, "upload", false},
      {"a client proven by its SYN cookie takes the half-open connection's place", Ending::ProvenClientTakesItsPlace,
       true, "", true},
      {"the device falls silent past the inactivity limit", Ending::DeviceFallsSilent, true, "", true},
      {"an orderly close", Ending::OrderlyClose, false, "bye", false},
  };
  for (const EndingCase& c : cases) {
    run_virtual([c] { return connection_ends(c); });
  }
}

}  // namespace connection_test
}  // namespace netstack_test
