#pragma once
// A device's side of a stack, written as a test: it sends segments through the packet pipe
// and waits for what the stack sends back, with generous bounds on virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "netstack_brastack/stack.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "packets.hpp"
#include "platform/bytes.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace netstack_test {

using netstack_brastack::stack::StackSink;
using netstack_brastack::stack::StackStream;
using platform::runtime::Task;

inline constexpr auto WAIT_BOUND = std::chrono::seconds(120);

// The one task that hands packets to a stack's sink, which takes one sender at a time: the
// packets of several tasks (a flood, a client) go through a channel to it.
inline Task<void> feed(platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>> packets, StackSink* sink) {
  while (auto packet = co_await packets.recv()) {
    if (!co_await sink->send(std::move(*packet))) co_return;
  }
}

// The next TCP segment out of the stack; nothing when none comes within the bound.
inline Task<std::optional<SegmentOut>> next_segment(StackStream& stream) {
  for (;;) {
    auto packet = co_await platform::runtime::timeout(WAIT_BOUND, stream.next());
    if (!packet || !*packet) co_return std::nullopt;
    if (auto segment = parse_tcp(**packet)) co_return segment;
  }
}

// A device's TCP connection through the pipe.
struct DeviceConnection {
  StackSink* sink;
  StackStream* stream;
  SocketAddress device = DEVICE;
  SocketAddress home = HOME;
  tcp::SeqNumber next{1000};  // the device's next sequence number
  tcp::SeqNumber acked{};     // what the device acknowledges of the stack's data

  tcp::Repr segment(tcp::Control control = tcp::Control::None) const {
    tcp::Repr repr;
    repr.control = control;
    repr.seq_number = next;
    repr.ack_number = acked;
    repr.window_len = 65535;
    return repr;
  }
  Task<void> send(tcp::Repr repr) {
    auto sent = co_await sink->send(tcp_packet(device, home, repr));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
  }
  // SYN, SYN|ACK, ACK (segments to other devices are skipped).
  Task<bool> open() {
    auto syn = syn_repr(next.value());
    co_await send(syn);
    auto syn_ack = co_await next_segment(*stream);
    while (syn_ack && syn_ack->destination != device) syn_ack = co_await next_segment(*stream);
    if (!syn_ack || syn_ack->repr.control != tcp::Control::Syn) co_return false;
    next = next + 1;
    acked = syn_ack->repr.seq_number + 1;
    co_await send(segment());
    co_return true;
  }
  Task<void> send_data(const std::string& text, tcp::Control control = tcp::Control::Psh) {
    auto repr = segment(control);
    repr.payload = platform::as_bytes(text);
    co_await send(repr);
    next = next + text.size() + (control == tcp::Control::Fin ? 1 : 0);
  }
  // Collects the stack's data until `count` bytes came, acknowledging each segment.
  Task<std::string> receive(std::size_t count) {
    std::string text;
    while (text.size() < count) {
      auto segment = co_await next_segment(*stream);
      if (!segment) co_return text;
      if (segment->payload.empty()) continue;
      if (segment->repr.seq_number == acked) {
        text.append(segment->payload.begin(), segment->payload.end());
        acked = acked + segment->payload.size();
      }
      co_await send(this->segment());
    }
    co_return text;
  }
  // The stack closes `stream` first (as a server that ends a fetch does) and the device answers
  // with its own FIN, so the connection waits out TIME-WAIT on the stack's side; whether the
  // stack acknowledged that FIN.
  Task<bool> close_into_time_wait(netstack_brastack::tcp::TcpStream& stream_end) {
    auto shutdown = platform::runtime::spawn(stream_end.shutdown());
    std::optional<SegmentOut> fin;
    while (!fin || fin->repr.control != tcp::Control::Fin) {
      fin = co_await next_segment(*stream);
      if (!fin) co_return false;
    }
    acked = fin->repr.seq_number + 1;
    co_await send(segment(tcp::Control::Fin));
    next = next + 1;
    auto last_ack = co_await next_segment(*stream);
    shutdown.abort();
    co_return last_ack.has_value();
  }
};

}  // namespace netstack_test
