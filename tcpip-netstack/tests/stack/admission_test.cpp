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

// A SYN that the stack cannot take: refused, or answered with a cookie.
struct NoSocketCase {
  const char* name;
  bool accept_queue_full;  // else a half-open connection unanswered past its first re-send
                           // holds the one socket
  netstack_brastack::tcp::packet_input::SynOutcome outcome;
};

Task<void> syn_without_a_socket_allocates_nothing(NoSocketCase c) {
  namespace mpsc = rt::mpsc;
  namespace ns = netstack_brastack;
  namespace input = ns::tcp::packet_input;
  auto [accept_sender, accept_receiver] = mpsc::channel<ns::tcp::TcpStream>(2);
  auto [creation_sender, creation_receiver] = mpsc::channel<ns::tcp::TcpSocketCreation>(2);
  auto [tcp_sender, tcp_receiver] = mpsc::channel<ns::device::Packet>(1);
  auto [device_sender, device_receiver] = mpsc::channel<ns::device::Packet>(1);
  auto [outbound_sender, outbound_receiver] = mpsc::channel<ns::device::Packet>(1);
  std::vector<mpsc::Permit<ns::tcp::TcpStream>> held;
  if (c.accept_queue_full) {
    for (int i = 0; i < 2; ++i) held.push_back(*accept_sender.try_reserve());
  }
  ns::tcp::RunnerConfig config{4096, 4096, 4096, 4096, 8, std::nullopt};
  input::PacketInput packet_input(
      std::move(config), rt::Notify(), rt::Notify(),
      ns::device::DeviceInput{device_sender, std::make_shared<std::atomic<bool>>(false)}, std::move(tcp_receiver),
      accept_sender, creation_sender, rt::Semaphore(1), outbound_sender, 1500);
  const auto syn_bytes = syn();
  CO_ASSERT_TRUE(input::inspect(syn_bytes).kind == input::Inspection::Kind::Syn, c.name);
  if (!c.accept_queue_full) {
    // A SYN nobody answers holds the one socket.
    auto half_open = syn({platform::net::IpAddr::v4(10, 99, 0, 1), 1024});
    const auto admitted = packet_input.take_syn(half_open, input::inspect(half_open));
    CO_ASSERT_TRUE(admitted && *admitted == input::SynOutcome::Admitted, c.name);
    co_await rt::sleep(std::chrono::seconds(1));
  }
  // The SYN's own buffer carries the SYN|ACK, and comes back to carry the next SYN.
  std::vector<std::uint8_t> packet = syn_bytes;
  const auto take = [&] {
    auto taken = packet_input.take_syn(packet, input::inspect(packet));
    if (auto answer = outbound_receiver.try_recv()) packet = std::move(*answer);
    packet.assign(syn_bytes.begin(), syn_bytes.end());
    return taken;
  };
  const auto first = take();  // the first logs
  CO_ASSERT_TRUE(first && *first == c.outcome, c.name);
  const auto before = test_support::allocations_on_this_thread();
  for (int i = 0; i < 1000; ++i) {
    const auto taken = take();
    CO_ASSERT_TRUE(taken && *taken == c.outcome, c.name);
  }
  EXPECT_EQ(test_support::allocations_on_this_thread() - before, 0u) << c.name;
  EXPECT_EQ((c.accept_queue_full ? packet_input.refusals() : packet_input.cookie_periods()).count(), 1001u) << c.name;
}

TEST(StackAdmission, ASynRefusedOrAnsweredWithACookieAllocatesNothing) {
  const NoSocketCase cases[] = {
      {"the accept queue full: refused", true, netstack_brastack::tcp::packet_input::SynOutcome::Refused},
      {"the one socket held by a half-open connection whose SYN|ACK went unanswered: answered with a cookie",
       false, netstack_brastack::tcp::packet_input::SynOutcome::Cookie},
  };
  for (const NoSocketCase& c : cases) {
    test_support::run_on_virtual_clock([c] { return syn_without_a_socket_allocates_nothing(c); });
  }
}

}  // namespace stack_admission_test
}  // namespace netstack_test
