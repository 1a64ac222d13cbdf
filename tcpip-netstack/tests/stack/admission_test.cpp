// SYN admission through a running stack: limits, refusals and their warnings.

#include <gtest/gtest.h>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "tcp/packet_input.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace stack_admission_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;

// Matches on the start of a line, so a caller can leave out trailing fields such as counts.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// Whether a SYN|ACK comes back for the device's port within a second of virtual time.
Task<bool> answered(StackStream& stream, std::uint16_t port) {
  // Packets that don't match are consumed and dropped, so a caller waiting for several ports must
  // ask in the order the answers come out.
  for (;;) {
    // The second starts afresh with each packet; silence for that long, or the end of the stream,
    // counts as no answer.
    auto packet = co_await rt::timeout(std::chrono::seconds(1), stream.next());
    if (!packet || !*packet) co_return false;
    auto segment = parse_tcp(**packet);
    // The control value has to be Syn, so a reset sent to the same port is not taken for an
    // answer.
    if (segment && segment->destination.port == port && segment->repr.control == tcp::Control::Syn)
      co_return true;
  }
}

Task<void> socket_limit_of_two() {
  test_support::CapturedLog log("netstack_brastack::tcp::packet_input=warn");
  auto built = build_stack(std::move(StackBuilder().tcp_socket_limit(2)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto& sink = built.stack.sink();
  auto& stream = built.stack.stream();
  DeviceConnection first{&sink, &stream, {DEVICE.ip, 40001}};
  DeviceConnection second{&sink, &stream, {DEVICE.ip, 40002}};
  CO_ASSERT_TRUE(co_await first.open());
  CO_ASSERT_TRUE(co_await second.open());
  co_await sink.send(syn({DEVICE.ip, 40003}));
  // Waiting out the full second also gives the runner time to log the refusal. The exact
  // comparison below shows too that the two admitted connections logged nothing.
  EXPECT_FALSE(co_await answered(stream, 40003));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity exhausted; new "
                "SYN refused admission_queue=SocketLifetime capacity=2"}));

  // The first connection ends: its stream and its socket go, and with them its permit.
  auto first_stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(first_stream);
  co_await first.send(first.segment(tcp::Control::Rst));
  std::move(*first_stream).abort();
  // Lets the runner handle the reset and the abort before the next SYN arrives; otherwise that SYN
  // could still find both permits taken.
  co_await rt::sleep(std::chrono::milliseconds(50));
  co_await sink.send(syn({DEVICE.ip, 40003}));
  EXPECT_TRUE(co_await answered(stream, 40003));
  // Only the prefix is compared, because the line goes on with the counts of the refusal period
  // that has just ended.
  EXPECT_EQ(
      count_lines(log.lines(), "WARN netstack_brastack::tcp::packet_input TCP admission capacity restored"),
      1u);
  runner.abort();
}

TEST(StackAdmission, ASocketLimitOfTwoRefusesTheThird) {
  run_virtual(socket_limit_of_two);
}

Task<void> time_wait_gives_way() {
  auto built = build_stack(std::move(StackBuilder().tcp_socket_limit(2)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto& sink = built.stack.sink();
  auto& stream_out = built.stack.stream();
  // Keeps the stream handles alive to the end, so a socket can't be freed merely because its
  // handle was dropped.
  std::vector<netstack_brastack::tcp::TcpStream> streams;
  for (std::uint16_t port : {40001, 40002}) {
    DeviceConnection device{&sink, &stream_out, {DEVICE.ip, port}};
    CO_ASSERT_TRUE(co_await device.open());
    auto stream = co_await built.listener->accept();
    CO_ASSERT_TRUE(stream);
    CO_ASSERT_TRUE(co_await device.close_into_time_wait(*stream));
    streams.push_back(std::move(*stream));
  }
  // Both sockets wait out TIME-WAIT (10 s); a new connection is answered at once all the same.
  co_await sink.send(syn({DEVICE.ip, 40003}));
  // The one-second wait in answered is well short of the 10 s, so a stack that held the SYN until
  // TIME-WAIT ran out would fail here.
  EXPECT_TRUE(co_await answered(stream_out, 40003));
  runner.abort();
}

TEST(StackAdmission, WithEverySocketInTimeWaitANewConnectionIsAnsweredAtOnce) {
  run_virtual(time_wait_gives_way);
}

Task<void> thousand_syns_against_a_full_accept_queue() {
  test_support::CapturedLog log("netstack_brastack::tcp::packet_input=warn");
  auto built = build_stack(std::move(StackBuilder().tcp_queue_capacity(4)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto& sink = built.stack.sink();
  // Four connections nobody accepts fill the accept queue.
  for (std::uint16_t port = 1; port <= 4; ++port) co_await sink.send(syn({DEVICE.ip, port}));
  // The SYNs went out in port order and are answered in that order; answered would throw away a
  // later port's SYN|ACK read too early.
  for (std::uint16_t port = 1; port <= 4; ++port)
    CO_ASSERT_TRUE(co_await answered(built.stack.stream(), port));
  // Ports 1000 to 1999 are 1000 distinct connections, none of them a retransmission of another.
  for (std::uint16_t port = 1000; port < 2000; ++port) co_await sink.send(syn({DEVICE.ip, port}));
  co_await rt::sleep(std::chrono::milliseconds(10));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity exhausted; new "
                "SYN refused admission_queue=Listener capacity=4"}));
  // Accepting one connection frees one of the 4 places, which the SYN from port 5000 then takes.
  auto accepted = co_await built.listener->accept();
  CO_ASSERT_TRUE(accepted);
  co_await sink.send(syn({DEVICE.ip, 5000}));
  EXPECT_TRUE(co_await answered(built.stack.stream(), 5000));
  // The count covers the whole flood, and one refusal period shows that the 1000 refusals were
  // treated as a single episode.
  EXPECT_EQ(log.lines().back(),
            "WARN netstack_brastack::tcp::packet_input TCP admission capacity restored refused_syns=1000 "
            "refusal_periods=1");
  runner.abort();
}

TEST(StackAdmission, AThousandRefusedSynsLogOneWarning) {
  run_virtual(thousand_syns_against_a_full_accept_queue);
}

Task<void> retransmitted_syn_reaches_its_socket() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  co_await built.stack.sink().send(syn());
  CO_ASSERT_TRUE(co_await answered(built.stack.stream(), DEVICE.port));
  // The same bytes as the first SYN, from the same address and port, so it has to be matched to
  // the existing half-open connection.
  co_await built.stack.sink().send(syn());
  // Long enough for a wrongly created second connection to reach the accept queue before it is
  // inspected.
  co_await rt::sleep(std::chrono::seconds(2));
  // The handshake was never completed, yet a stream is there: connections are queued for accept at
  // the SYN. The second call must find nothing.
  CO_ASSERT_TRUE(built.listener->try_accept());
  EXPECT_FALSE(built.listener->try_accept());
  runner.abort();
}

TEST(StackAdmission, ARetransmittedSynCreatesNothing) {
  run_virtual(retransmitted_syn_reaches_its_socket);
}

namespace input = netstack_brastack::tcp::packet_input;
using input::SynOutcome;

// A packet input of its own, outside a stack: room for 2 connections in the accept and
// creation queues, 1 socket, and 1 packet in the device's outbound queue.
struct DirectInput {
  using Packet = netstack_brastack::device::Packet;
  std::pair<rt::mpsc::Sender<netstack_brastack::tcp::TcpStream>,
            rt::mpsc::Receiver<netstack_brastack::tcp::TcpStream>>
      accept = rt::mpsc::channel<netstack_brastack::tcp::TcpStream>(2);
  // The test keeps the receiving end and never drains it; the 2 places are enough, since the
  // semaphore below lets one connection in.
  std::pair<rt::mpsc::Sender<netstack_brastack::tcp::TcpSocketCreation>,
            rt::mpsc::Receiver<netstack_brastack::tcp::TcpSocketCreation>>
      creation = rt::mpsc::channel<netstack_brastack::tcp::TcpSocketCreation>(2);
  std::pair<rt::mpsc::Sender<Packet>, rt::mpsc::Receiver<Packet>> tcp = rt::mpsc::channel<Packet>(1);
  std::pair<rt::mpsc::Sender<Packet>, rt::mpsc::Receiver<Packet>> device = rt::mpsc::channel<Packet>(1);
  std::pair<rt::mpsc::Sender<Packet>, rt::mpsc::Receiver<Packet>> outbound = rt::mpsc::channel<Packet>(1);
  // Must stay below the channels: members are initialized in declaration order, and this one
  // copies their senders and moves the tcp receiver out. The receivers of accept, creation and
  // outbound stay with the test.
  input::PacketInput packet_input{
      netstack_brastack::tcp::RunnerConfig{4096, 4096, 4096, 4096, 8, std::nullopt},
      rt::Notify(),
      rt::Notify(),
      netstack_brastack::device::DeviceInput{device.first, std::make_shared<std::atomic<bool>>(false)},
      std::move(tcp.second),
      accept.first,
      creation.first,
      rt::Semaphore(1),
      outbound.first,
      1500};
  // A reserved place returns to the queue when its permit is destroyed, so the permits are stored
  // here for as long as the queue has to look full.
  std::vector<rt::mpsc::Permit<netstack_brastack::tcp::TcpStream>> held_accept_slots;

  // Reserves until the channel refuses, which is after 2 places, without needing any real streams.
  void fill_accept_queue() {
    while (auto slot = accept.first.try_reserve()) held_accept_slots.push_back(std::move(*slot));
  }
  // A SYN nobody answers takes the one socket; `aged`, its SYN|ACK is past its first re-send.
  Task<bool> hold_the_socket(bool aged) {
    // A different address and port from the default syn(), so a SYN taken later is a new
    // connection and not a retransmission of this one.
    auto half_open = syn({platform::net::IpAddr::v4(10, 99, 0, 1), 1024});
    const auto admitted = packet_input.take_syn(half_open, input::inspect(half_open));
    // Needs the virtual clock, which is why the callers run under run_on_virtual_clock.
    if (aged) co_await rt::sleep(std::chrono::seconds(1));
    co_return admitted&&* admitted == SynOutcome::Admitted;
  }
  std::expected<SynOutcome, netstack_brastack::IoError> take(Packet& packet) {
    return packet_input.take_syn(packet, input::inspect(packet));
  }
};

// A SYN that the stack cannot take: refused, or answered with a cookie.
struct NoSocketCase {
  const char* name;
  bool accept_queue_full;  // else a half-open connection unanswered past its first re-send
                           // holds the one socket
  SynOutcome outcome;
};

Task<void> syn_without_a_socket_allocates_nothing(NoSocketCase c) {
  // No stack and no runner here: take_syn is called directly on this thread, so the thread's
  // allocation counter sees its work.
  DirectInput direct;
  if (c.accept_queue_full) {
    direct.fill_accept_queue();
  } else {
    CO_ASSERT_TRUE(co_await direct.hold_the_socket(true), c.name);
  }
  const auto syn_bytes = syn();
  // The SYN's own buffer carries the SYN|ACK, and comes back to carry the next SYN.
  std::vector<std::uint8_t> packet = syn_bytes;
  const auto take = [&] {
    auto taken = direct.take(packet);
    // Empties the one-packet outbound queue, without which the next SYN would find the egress
    // full. A refused SYN leaves no answer, and the packet then keeps its own buffer.
    if (auto answer = direct.outbound.second.try_recv()) packet = std::move(*answer);
    // Copies into the capacity the buffer already has, so restoring the SYN doesn't add
    // allocations of its own to the count.
    packet.assign(syn_bytes.begin(), syn_bytes.end());
    return taken;
  };
  const auto first = take();  // the first logs
  CO_ASSERT_TRUE(first && *first == c.outcome, c.name);
  // Read after the first call, so the one-time cost of logging the start of the period stays out
  // of the measurement.
  const auto before = test_support::allocations_on_this_thread();
  for (int i = 0; i < 1000; ++i) {
    const auto taken = take();
    CO_ASSERT_TRUE(taken && *taken == c.outcome, c.name);
  }
  EXPECT_EQ(test_support::allocations_on_this_thread() - before, 0u) << c.name;
  // Refusals and cookies are counted separately. Either way the expected 1001 is the first call
  // plus the 1000 in the loop, so SYNs that go unlogged are still counted.
  const auto& counted =
      c.accept_queue_full ? direct.packet_input.refusals() : direct.packet_input.cookie_periods();
  EXPECT_EQ(counted.count(), 1001u) << c.name;
}

TEST(StackAdmission, ASynRefusedOrAnsweredWithACookieAllocatesNothing) {
  const NoSocketCase cases[] = {
      {"the accept queue full: refused", true, SynOutcome::Refused},
      {"the one socket held by a half-open connection whose SYN|ACK went unanswered: answered with a cookie",
       false, SynOutcome::Cookie},
  };
  for (const NoSocketCase& c : cases) {
    // The case is captured and passed by value, so the coroutine has its own copy to use across
    // suspensions.
    test_support::run_on_virtual_clock([c] { return syn_without_a_socket_allocates_nothing(c); });
  }
}

// What a SYN finds when it comes.
enum class Way : std::uint8_t {
  FreeSocket,
  AcceptQueueFull,
  FreshHalfOpen,
  AgedHalfOpen,
  AgedHalfOpenEgressFull
};

struct CheckCase {
  const char* name;
  Way way;
  SynOutcome outcome;  // of a SYN whose checksum is wrong
};

// A SYN is checked (its checksum, its options) only once the stack knows it can answer it: a
// flood's SYNs that it cannot answer cost it no parse.
Task<void> syn_checked_only_when_it_can_be_answered(CheckCase c) {
  DirectInput direct;
  if (c.way == Way::AcceptQueueFull) direct.fill_accept_queue();
  // The remaining three states share a held socket; all but FreshHalfOpen let it age by a second.
  if (c.way != Way::FreeSocket && c.way != Way::AcceptQueueFull) {
    CO_ASSERT_TRUE(co_await direct.hold_the_socket(c.way != Way::FreshHalfOpen), c.name);
  }
  if (c.way == Way::AgedHalfOpenEgressFull) {
    // One packet fills the outbound queue, so a cookie's SYN|ACK would have nowhere to go.
    CO_ASSERT_TRUE(direct.outbound.first.try_send(syn()).has_value(), c.name);
  }
  auto corrupt = syn();
  // The IPv4 header takes 20 bytes and the TCP checksum sits at offset 16 of the TCP header, so
  // this is byte 36. Flipping all its bits always changes the checksum, and the IP header's own
  // checksum is unaffected.
  corrupt[20 + 16] ^= 0xff;
  const auto taken = direct.take(corrupt);
  CO_ASSERT_TRUE(taken.has_value(), c.name);
  // The outcome tells whether the checksum was looked at: Invalid means it was, while Refused or
  // EgressFull means the decision came first.
  EXPECT_EQ(*taken, c.outcome) << c.name;
}

TEST(StackAdmission, ASynIsCheckedOnlyOnceItCanBeAnswered) {
  const CheckCase cases[] = {
      {"a free socket: checked, and refused as invalid", Way::FreeSocket, SynOutcome::Invalid},
      {"a half-open connection that gives way to a cookie's client: checked", Way::AgedHalfOpen,
       SynOutcome::Invalid},
      {"the accept queue full: refused unchecked", Way::AcceptQueueFull, SynOutcome::Refused},
      {"a half-open connection whose own ACK may still come: refused unchecked", Way::FreshHalfOpen,
       SynOutcome::Refused},
      {"a cookie's place, but the egress full: dropped unchecked", Way::AgedHalfOpenEgressFull,
       SynOutcome::EgressFull},
  };
  for (const CheckCase& c : cases) {
    test_support::run_on_virtual_clock([c] { return syn_checked_only_when_it_can_be_answered(c); });
  }
}

}  // namespace stack_admission_test
}  // namespace netstack_test
