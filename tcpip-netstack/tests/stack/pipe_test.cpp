// The packet pipe's checks and hand-off, and how the builder's settings are checked.

#include <gtest/gtest.h>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace pipe_test {

namespace rt = platform::runtime;
using netstack_brastack::IoErrorKind;
using netstack_brastack::stack::StackBuilder;

// A packet meets one of three ends in start_send: refused with an error, dropped quietly (no
// error, nothing pending), or held as pending until a flush hands it on. The two flags of a case
// tell these ends apart.
TEST(StackPipe, StartSendChecksAndSorts) {
  test_support::CapturedLog log("netstack_brastack::stack=trace");
  auto built = build_stack();
  auto& sink = built.stack.sink();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool error;
    bool pending;
  };
  auto short_total = syn();
  short_total.push_back(0);  // the total length is below the packet's length: the surplus travels on
  auto long_total = syn();
  // Bytes 2 and 3 of an IPv4 header hold the total length; here it claims one byte more than the
  // packet has.
  write_u16(long_total, 2, static_cast<std::uint16_t>(long_total.size() + 1));
  const std::uint8_t eight[8] = {};
  const Case cases[] = {
      {"empty", {}, false, false},
      {"39 bytes of version 6", std::vector<std::uint8_t>(39, 0x60), true, false},
      {"IPv4 total length beyond the packet", long_total, true, false},
      {"IPv4 with surplus bytes", short_total, false, true},
      {"version 5", std::vector<std::uint8_t>(40, 0x50), true, false},
      {"UDP to the broadcast", udp_packet(DEVICE, {from_wire(ip::IPV4_BROADCAST), 53}, eight), false, false},
      {"UDP to mDNS", udp_packet(DEVICE, {platform::net::IpAddr::v4(224, 0, 0, 251), 5353}, eight), false,
       false},
      {"IPv6 hop-by-hop",
       ip_packet(ip::Ipv6Address::of(0xfd3a, 0, 0, 0, 0, 0, 0, 2), ip::IPV6_LOOPBACK, ip::Protocol(0), eight),
       false, false},
      {"GRE", ip_packet(to_wire(DEVICE.ip), to_wire(HOME.ip), ip::Protocol(47), eight), false, false},
      {"UDP", udp_packet(DEVICE, HOME, eight), false, true},
  };
  // The cases share one sink, so each must end with a flush that empties it; otherwise a packet
  // left pending would show up in the next case's has_pending.
  for (const Case& c : cases) {
    auto result = sink.start_send(c.packet);
    EXPECT_EQ(!result, c.error) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(result.error().message, "invalid IP packet: wire::Error");
    }
    EXPECT_EQ(sink.has_pending(), c.pending) << c.name;
    // This proves only that the flush did not have to wait: the runner is never started, but it
    // still exists and its queue has room.
    ASSERT_TRUE(sink.try_flush()) << c.name;
  }
  // The two quiet drops looked up here have different reasons, the destination address for the
  // broadcast and the protocol for hop-by-hop, and each leaves its own line. The search compares
  // whole lines, level and target included.
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "TRACE netstack_brastack::stack IP packet 10.77.0.2 -> 255.255.255.255 (allowed? "
                      "false) throwing away"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG netstack_brastack::stack tun IP packet ignored (protocol: HopByHop)"),
            lines.end());
}

// The runner is built but never spawned, so nothing drains the queue: the first SYN takes its one
// place and the second stays with the sink.
TEST(StackPipe, AFullInboundQueueMakesTheCallerWait) {
  auto built = build_stack(std::move(StackBuilder().tcp_queue_capacity(1)));
  auto& sink = built.stack.sink();
  ASSERT_TRUE(sink.start_send(syn()));
  ASSERT_TRUE(sink.try_flush());
  ASSERT_TRUE(sink.start_send(syn(DEVICE, HOME, 2000)));
  EXPECT_FALSE(sink.try_flush());  // pending: the runner has not taken the first one
  EXPECT_TRUE(sink.has_pending());
  // Once the runner is gone the queue is closed.
  built.runner.reset();
  // The packet is still pending from the flush that had to wait, so this retry meets the closed
  // queue without a new start_send.
  auto closed = sink.try_flush();
  // The outer value says whether the flush finished, the inner one how: an empty outer value means
  // wait, while a finished flush may still hold an error.
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(closed->error().message, "channel is closed");
}

TEST(StackPipe, IcmpIsDroppedAtTheHandOffWhenOff) {
  auto built = build_stack();
  // An echo request whose checksum is already right: its 16-bit words other than the checksum sum
  // to 0x0800, and the complement of that is 0xf7ff.
  const std::uint8_t echo[8] = {8, 0, 0xf7, 0xff, 0, 0, 0, 0};
  ASSERT_TRUE(built.stack.sink().start_send(
      ip_packet(to_wire(DEVICE.ip), to_wire(HOME.ip), ip::PROTOCOL_ICMP, echo)));
  ASSERT_TRUE(built.stack.sink().try_flush());
  EXPECT_FALSE(built.stack.sink().has_pending());
}

TEST(StackBuilder, SettingsThatCannotWork) {
  struct Case {
    const char* name;
    StackBuilder builder;
    // Null when the build must succeed; otherwise the exact message expected.
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"ICMP without TCP", std::move(StackBuilder().enable_icmp(true)), "ICMP requires TCP"});
  cases.push_back({"zero socket receive buffer",
                   std::move(StackBuilder().enable_tcp(true).socket_buffer_capacities(0, 327660)),
                   "TCP buffer capacity must be nonzero and addressable"});
  // One zero among the stream buffers is an error, while zero for both, in the next case, counts
  // as unset and builds.
  cases.push_back({"zero stream send buffer",
                   std::move(StackBuilder().enable_tcp(true).stream_buffer_capacities(32768, 0)),
                   "TCP buffer capacity must be nonzero and addressable"});
  cases.push_back({"unset stream buffers fall back",
                   std::move(StackBuilder().enable_tcp(true).stream_buffer_capacities(0, 0)), nullptr});
  cases.push_back({"socket limit beyond the semaphore",
                   std::move(StackBuilder().enable_tcp(true).tcp_socket_limit(std::size_t{1} << 61)),
                   "TCP socket limit exceeds semaphore capacity"});
  // The reference is not const because build consumes the builder, which is moved out of its case.
  for (Case& c : cases) {
    auto built = std::move(c.builder).build();
    if (c.error == nullptr) {
      EXPECT_TRUE(built) << c.name;
      continue;
    }
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().kind, IoErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(built.error().message, c.error) << c.name;
  }
  // With UDP alone there is no runner to spawn and no listener to accept from, so a caller must
  // check both before using them.
  auto udp_only = std::move(StackBuilder().enable_udp(true)).build();
  ASSERT_TRUE(udp_only);
  EXPECT_FALSE(udp_only->runner);
  EXPECT_FALSE(udp_only->listener);
  EXPECT_TRUE(udp_only->udp);
}

// The lease is given after the explicit limit of 500 and replaces it: the builder then reports 16.
TEST(StackBuilder, ALeaseSetsTheSocketLimit) {
  auto pool = *netstack_brastack::tcp::socket_pool::TcpSocketPool::create(64, 4, 4, 16);
  StackBuilder builder;
  builder.tcp_socket_limit(500).tcp_socket_lease(*pool.try_lease());
  EXPECT_EQ(builder.socket_limit(), 16u);
}

Task<void> dropping_the_stack_ends_the_runner() {
  test_support::CapturedLog log("netstack_brastack::tcp=trace");
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  // Gives the runner time to start, so that the drop below reaches a running task and not one that
  // was never polled.
  co_await rt::sleep(std::chrono::milliseconds(10));
  { auto gone = std::move(built.stack); }
  auto ended = co_await rt::timeout(WAIT_BOUND, std::move(runner));
  // Three layers are checked in turn: the timeout did not expire, the task was joined, and the
  // runner itself returned success.
  CO_ASSERT_TRUE(ended && *ended && **ended);
  const auto lines = log.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "TRACE netstack_brastack::tcp VirtDevice::poll thread exited"),
      lines.end());
}

TEST(StackRunner, DroppingTheStackEndsItWithSuccess) {
  run_virtual(dropping_the_stack_ends_the_runner);
}

Task<void> dropping_the_listener_ends_the_runner() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  built.listener.reset();
  // The SYN gives the runner a new connection to hand over, which is when it meets the dropped
  // listener.
  co_await built.stack.sink().send(syn());
  auto ended = co_await rt::timeout(WAIT_BOUND, std::move(runner));
  CO_ASSERT_TRUE(ended && *ended);
  // Unlike a dropped stack, which ends the runner with success, a dropped listener makes the
  // runner's own result an error, though the task still joins normally.
  CO_ASSERT_TRUE(!**ended);
  EXPECT_EQ((*ended)->error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ((*ended)->error().message, "TCP admission receiver closed");
}

TEST(StackRunner, DroppingTheListenerEndsItAtTheNextConnection) {
  run_virtual(dropping_the_listener_ends_the_runner);
}

Task<void> icmp_echo_through_the_pipe() {
  auto built = build_stack(std::move(StackBuilder().enable_icmp(true)));
  auto runner = rt::spawn(std::move(*built.runner));
  // Type 8 and code 0, a checksum left at zero, identifier 7, sequence number 1, then four bytes
  // of payload.
  const std::uint8_t echo[12] = {8, 0, 0, 0, 0, 7, 0, 1, 'p', 'i', 'n', 'g'};
  std::vector<std::uint8_t> message(echo, echo + sizeof echo);
  // The sum must be taken while the checksum field is still zero; its complement then goes into
  // bytes 2 and 3.
  write_u16(message, 2, static_cast<std::uint16_t>(~checksum::data(message)));
  co_await built.stack.sink().send(
      ip_packet(to_wire(DEVICE.ip), to_wire(HOME.ip), ip::PROTOCOL_ICMP, message));
  auto reply = co_await rt::timeout(WAIT_BOUND, built.stack.stream().next());
  CO_ASSERT_TRUE(reply && *reply);
  const auto& packet = **reply;
  // Offsets into the IPv4 header: the protocol is at byte 9 and the source address at bytes 12 to
  // 15. The reply must come from the address that was pinged.
  EXPECT_EQ(packet[9], ip::Protocol::ICMP);
  EXPECT_EQ(ip::Ipv4Address::from_bytes(std::span(packet).subspan(12, 4)), to_wire(HOME.ip).ipv4());
  // Byte 20 is the ICMP type, the first byte after an IPv4 header without options.
  EXPECT_EQ(packet[20], 0);  // echo reply
  EXPECT_EQ(std::vector<std::uint8_t>(packet.end() - 4, packet.end()),
            (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
  // The stack is still held here, so the runner would not end by itself as it does when the stack
  // is dropped.
  runner.abort();
}

TEST(StackRunner, IcmpEchoIsAnsweredThroughThePipe) {
  run_virtual(icmp_echo_through_the_pipe);
}

}  // namespace pipe_test
}  // namespace netstack_test
