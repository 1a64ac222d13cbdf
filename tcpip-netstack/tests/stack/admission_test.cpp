// SYN admission through a running stack: limits, refusals and their warnings.

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "../support/echo.hpp"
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

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// Whether a SYN|ACK comes back for the device's port within a second of virtual time.
Task<bool> answered(StackStream& stream, std::uint16_t port) {
  for (;;) {
    auto packet = co_await rt::timeout(std::chrono::seconds(1), stream.next());
    if (!packet || !*packet) co_return false;
    auto segment = parse_tcp(**packet);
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
  co_await rt::sleep(std::chrono::milliseconds(50));
  co_await sink.send(syn({DEVICE.ip, 40003}));
  EXPECT_TRUE(co_await answered(stream, 40003));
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
  for (std::uint16_t port = 1; port <= 4; ++port)
    CO_ASSERT_TRUE(co_await answered(built.stack.stream(), port));
  for (std::uint16_t port = 1000; port < 2000; ++port) co_await sink.send(syn({DEVICE.ip, port}));
  co_await rt::sleep(std::chrono::milliseconds(10));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN netstack_brastack::tcp::packet_input TCP admission capacity exhausted; new "
                "SYN refused admission_queue=Listener capacity=4"}));
  auto accepted = co_await built.listener->accept();
  CO_ASSERT_TRUE(accepted);
  co_await sink.send(syn({DEVICE.ip, 5000}));
  EXPECT_TRUE(co_await answered(built.stack.stream(), 5000));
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
  co_await built.stack.sink().send(syn());
  co_await rt::sleep(std::chrono::seconds(2));
  CO_ASSERT_TRUE(built.listener->try_accept());
  EXPECT_FALSE(built.listener->try_accept());
  runner.abort();
}

TEST(StackAdmission, ARetransmittedSynCreatesNothing) {
  run_virtual(retransmitted_syn_reaches_its_socket);
}

TEST(StackAdmission, ARefusedSynAllocatesNothing) {
  namespace mpsc = rt::mpsc;
  namespace ns = netstack_brastack;
  auto [accept_sender, accept_receiver] = mpsc::channel<ns::tcp::TcpStream>(1);
  auto [creation_sender, creation_receiver] = mpsc::channel<ns::tcp::TcpSocketCreation>(1);
  auto [tcp_sender, tcp_receiver] = mpsc::channel<ns::device::Packet>(1);
  auto [device_sender, device_receiver] = mpsc::channel<ns::device::Packet>(1);
  auto held = accept_sender.try_reserve();  // the accept queue is full
  ASSERT_TRUE(held);
  ns::tcp::RunnerConfig config{4096, 4096, 4096, 4096, 8, std::nullopt};
  ns::tcp::packet_input::PacketInput input(
      std::move(config), rt::Notify(), rt::Notify(),
      ns::device::DeviceInput{device_sender, std::make_shared<std::atomic<bool>>(false)},
      std::move(tcp_receiver), accept_sender, creation_sender, rt::Semaphore(8));
  const auto packet = syn();
  const ns::tcp::packet_input::SocketTuple tuple{DEVICE, HOME};
  ASSERT_EQ(ns::tcp::packet_input::inspect(packet).kind, ns::tcp::packet_input::Inspection::Kind::Syn);
  ASSERT_EQ(input.admit(tuple), false);  // the first refusal logs
  const auto before = test_support::allocations_on_this_thread();
  for (int i = 0; i < 1000; ++i) {
    const auto inspection = ns::tcp::packet_input::inspect(packet);
    ASSERT_EQ(input.admit(inspection.tuple), false);
  }
  EXPECT_EQ(test_support::allocations_on_this_thread() - before, 0u);
  EXPECT_EQ(input.refusals().count(), 1001u);
}

// Bytes the process's heap holds now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The segments for one device port; the rest (SYN|ACKs to spoofed sources) go nowhere.
Task<void> route(StackStream* stream, std::uint16_t port, rt::mpsc::Sender<SegmentOut> to) {
  for (;;) {
    auto packet = co_await stream->next();
    if (!packet) co_return;
    auto segment = parse_tcp(*packet);
    if (!segment || segment->destination.port != port) continue;
    if (!co_await to.send(std::move(*segment))) co_return;
  }
}

Task<void> spoofed_syns(StackSink& sink, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = first; i < first + count; ++i) {
    const SocketAddress source{
        platform::net::IpAddr::v4(10, 99, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)),
        static_cast<std::uint16_t>(1024 + i)};
    co_await sink.send(syn(source, HOME, 7 * i));
  }
}

// A flood against a stack whose sockets run out: its own limit, or, for a Home stack, its
// pool lease's share when another lease holds every shared socket.
struct FloodCase {
  const char* name;
  std::size_t sockets;  // what the flood can take
  bool pool;
};

Task<void> syn_flood_leaves_room_for_a_client(FloodCase c) {
  // The gateway's buffer sizes.
  auto builder = std::move(StackBuilder()
                               .tcp_socket_limit(c.sockets)
                               .stream_buffer_capacities(32768, 32768)
                               .socket_buffer_capacities(393216, 819200));
  std::optional<netstack_brastack::tcp::socket_pool::TcpSocketLease> other;
  std::vector<netstack_brastack::tcp::socket_pool::TcpSocketPermit> others_sockets;
  if (c.pool) {
    // 16 sockets, 2 leases of 4 protected each: the other lease takes its own 4 and all 8
    // shared ones, the stack's lease keeps its protected 4.
    auto pool = *netstack_brastack::tcp::socket_pool::TcpSocketPool::create(16, 2, 4, 16);
    other = *pool.try_lease();
    for (int i = 0; i < 12; ++i) others_sockets.push_back(*other->try_reserve());
    builder.tcp_socket_lease(*pool.try_lease());
  }
  auto built = build_stack(std::move(builder));
  auto runner = rt::spawn(std::move(*built.runner));
  auto server = rt::spawn(echo_all(&*built.listener));
  auto [segments_sender, segments] = rt::mpsc::channel<SegmentOut>(64);
  auto router = rt::spawn(route(&built.stack.stream(), DEVICE.port, std::move(segments_sender)));
  auto& sink = built.stack.sink();
  const auto flood = static_cast<std::uint32_t>(c.sockets);

  // Four times as many SYNs as the stack has sockets, from sources that never answer.
  const std::size_t heap_before = heap_in_use();
  co_await spoofed_syns(sink, 0, 4 * flood);
  co_await rt::sleep(std::chrono::milliseconds(10));
  // Half-open connections hold no buffers: a few KiB each, not the 1.3 MB of an
  // established one.
  EXPECT_LT(heap_in_use() - heap_before, c.sockets * 16384) << c.name;

  // A client connects and exchanges data while the flood goes on at twice the socket limit a
  // second: long before a half-open connection gives up by itself. Its first SYN finds
  // every socket held by a half-open connection and is refused; sent again a second later, as
  // a kernel does, it takes the place of one gone stale, which the flood, sending each SYN
  // once, never takes first, though its SYNs come before the client's each time.
  std::uint32_t flooded = 4 * flood;
  const auto flood_started = rt::now();
  const auto flood_due = [&]() -> Task<void> {
    const auto due = 4 * flood + static_cast<std::uint32_t>(
                                     2 * flood * std::chrono::duration<double>(rt::now() - flood_started).count());
    if (due > flooded) co_await spoofed_syns(sink, flooded, due - flooded);
    flooded = std::max(flooded, due);
  };
  // The next segment for the device within `bound`, the flood going on meanwhile.
  const auto next_while_flooding = [&](std::chrono::seconds bound) -> Task<std::optional<SegmentOut>> {
    const auto until = rt::now() + bound;
    while (rt::now() < until) {
      co_await flood_due();
      auto got = co_await rt::timeout(std::chrono::milliseconds(10), segments.recv());
      if (got) co_return std::move(*got);
    }
    co_return std::nullopt;
  };
  // The flood's half-open connections go stale one after another, each as it is taken.
  CO_ASSERT_TRUE(!co_await next_while_flooding(std::chrono::seconds(3)), c.name);
  DeviceConnection device{&sink, nullptr};
  std::optional<SegmentOut> syn_ack;
  for (int attempt = 0; attempt < 2 && !syn_ack; ++attempt) {
    co_await flood_due();
    co_await device.send(syn_repr(device.next.value()));
    syn_ack = co_await next_while_flooding(std::chrono::seconds(1));
  }
  CO_ASSERT_TRUE(syn_ack, c.name);
  CO_ASSERT_EQ(syn_ack->repr.control, tcp::Control::Syn);
  device.next = device.next + 1;
  device.acked = syn_ack->repr.seq_number + 1;
  co_await device.send(device.segment());
  co_await device.send_data("through the flood");
  std::string echoed;
  while (echoed.size() < 17) {
    auto segment = co_await next_while_flooding(std::chrono::seconds(1));
    CO_ASSERT_TRUE(segment, c.name);
    echoed.append(segment->payload.begin(), segment->payload.end());
  }
  EXPECT_EQ(echoed, "through the flood") << c.name;
  EXPECT_LT(heap_in_use() - heap_before, c.sockets * 16384 + 2 * 1024 * 1024) << c.name;
  router.abort();
  server.abort();
  runner.abort();
}

TEST(StackAdmission, ASynFloodFromSpoofedSourcesLeavesRoomForAClientAndHoldsNoBuffers) {
  const FloodCase cases[] = {
      {"the stack's socket limit", 64, false},
      {"a Home stack's pool lease", 4, true},
  };
  for (const FloodCase& c : cases) {
    run_virtual([c] { return syn_flood_leaves_room_for_a_client(c); });
  }
}

}  // namespace stack_admission_test
}  // namespace netstack_test
