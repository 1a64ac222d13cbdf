// The connection service: per-peer accounting as connections come and go, and timers that
// run out while nothing can be sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace service_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpSocketState;

Task<void> the_last_connection_of_a_peer_logs_its_summary() {
  test_support::CapturedLog log("netstack_brastack::tcp::delivery=info");
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  const std::string text(5000, 'd');
  CO_ASSERT_TRUE(co_await stream->write_all(platform::as_bytes(text)));
  EXPECT_EQ(co_await device.receive(text.size()), text);
  EXPECT_TRUE(log.lines().empty());
  co_await device.send(device.segment(tcp::Control::Rst));
  stream.reset();
  co_await rt::sleep(std::chrono::milliseconds(100));
  const auto lines = log.lines();
  CO_ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "INFO netstack_brastack::tcp::delivery TCP delivery group stopped delivered_bytes=5000 "
      "retransmitted_payload_bytes=0"))
      << lines[0];
  runner.abort();
}

TEST(StackService, ThePeersLastConnectionLeavesOneDeliverySummary) {
  run_virtual(the_last_connection_of_a_peer_logs_its_summary);
}

Task<void> time_wait_ends_while_egress_is_full() {
  auto built = build_stack(std::move(StackBuilder().stack_queue_capacity(2)));
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  auto shutdown = rt::spawn(stream->shutdown());
  auto fin = co_await next_segment(built.stack.stream());
  CO_ASSERT_TRUE(fin && fin->repr.control == tcp::Control::Fin);
  device.acked = fin->repr.seq_number + 1;
  co_await device.send(device.segment(tcp::Control::Fin));  // TIME-WAIT; its ACK waits in the queue
  // A segment of no connection: its reset takes the queue's last slot. Nobody drains it.
  tcp::Repr stray;
  stray.seq_number = tcp::SeqNumber(1);
  stray.ack_number = tcp::SeqNumber(1);
  co_await device.sink->send(tcp_packet({DEVICE.ip, 41000}, HOME, stray));
  auto done = co_await rt::timeout(std::chrono::seconds(30), std::move(shutdown));
  CO_ASSERT_TRUE(done);
  EXPECT_EQ(stream->control()->send_state, TcpSocketState::Closed);
  // Both still queued: the reset and the ACK of the device's FIN.
  auto first = built.stack.stream().try_next();
  auto second = built.stack.stream().try_next();
  CO_ASSERT_TRUE(first && second);
  EXPECT_NE(parse_tcp(*first)->repr.control == tcp::Control::Rst,
            parse_tcp(*second)->repr.control == tcp::Control::Rst);
  runner.abort();
}

TEST(StackService, TimeWaitEndsWhileNothingCanBeSent) {
  run_virtual(time_wait_ends_while_egress_is_full);
}

Task<void> a_full_outbound_queue_lets_other_tasks_run() {
  auto built = build_stack(std::move(StackBuilder().stack_queue_capacity(1)));
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection first{&built.stack.sink(), &built.stack.stream(), {DEVICE.ip, 40001}};
  DeviceConnection second{&built.stack.sink(), &built.stack.stream(), {DEVICE.ip, 40002}};
  CO_ASSERT_TRUE(co_await first.open());
  CO_ASSERT_TRUE(co_await second.open());
  // Data on both arrives in one go; nobody drains the outbound queue, so one ACK fills it
  // and the other is owed.
  co_await first.send_data("first");
  co_await second.send_data("second");
  // The service waits for room instead of cycling at once: this task's timer still fires.
  co_await rt::sleep(std::chrono::seconds(1));
  std::size_t drained = 0;
  while (built.stack.stream().try_next()) ++drained;
  EXPECT_EQ(drained, 1u);
  // Room again: the owed ACK goes out.
  auto ack = co_await next_segment(built.stack.stream());
  CO_ASSERT_TRUE(ack);
  EXPECT_EQ(ack->repr.control, tcp::Control::None);
  runner.abort();
}

TEST(StackService, AFullOutboundQueueLetsOtherTasksRun) {
  run_virtual(a_full_outbound_queue_lets_other_tasks_run);
}

// Sends grants only up to a peer's allowance: with nothing acknowledged, a peer's
// connections together hold its delivery group's initial window (MSS 1,460: 14,600 bytes),
// while another peer has an allowance of its own.
Task<void> a_peer_that_acknowledges_nothing_holds_its_allowance() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  const SocketAddress other_device{platform::net::IpAddr::v4(10, 77, 0, 3), 40000};
  DeviceConnection connections[] = {
      {&built.stack.sink(), &built.stack.stream(), {DEVICE.ip, 40001}},
      {&built.stack.sink(), &built.stack.stream(), {DEVICE.ip, 40002}},
      {&built.stack.sink(), &built.stack.stream(), other_device},
  };
  std::vector<netstack_brastack::tcp::TcpStream> streams;
  for (auto& connection : connections) {
    CO_ASSERT_TRUE(co_await connection.open());
    auto stream = co_await built.listener->accept();
    CO_ASSERT_TRUE(stream);
    streams.push_back(std::move(*stream));
  }
  const std::string text(100000, 'g');
  for (auto& stream : streams) CO_ASSERT_TRUE(co_await stream.write_all(platform::as_bytes(text)));
  // Two seconds of what the stack sends, retransmissions included: the highest byte sent on
  // each connection.
  std::uint64_t highest[3] = {0, 0, 0};
  const auto until = rt::now() + std::chrono::seconds(2);
  for (;;) {
    const auto left = until - rt::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto packet = co_await rt::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                       built.stack.stream().next());
    if (!packet || !*packet) break;
    auto segment = parse_tcp(**packet);
    if (!segment || segment->payload.empty()) continue;
    for (std::size_t i = 0; i < 3; ++i) {
      if (segment->destination.port != connections[i].device.port ||
          segment->destination.ip != connections[i].device.ip) {
        continue;
      }
      const std::uint64_t end = (segment->repr.seq_number + segment->payload.size()) - connections[i].acked;
      highest[i] = std::max(highest[i], end);
    }
  }
  EXPECT_EQ(highest[0] + highest[1], 14600u);
  EXPECT_EQ(highest[2], 14600u);
  runner.abort();
}

TEST(StackService, APeerThatAcknowledgesNothingHoldsItsAllowance) {
  run_virtual(a_peer_that_acknowledges_nothing_holds_its_allowance);
}

// A bulk stream leaves in whole segments: a grant that ends inside a segment waits for the
// next grant instead of going out short, so only the stream's last segment may be shorter
// than the MSS. Each grant ended in a 324-byte segment before (16,384 = 11 x 1,460 + 324).
Task<void> a_bulk_stream_leaves_in_whole_segments() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  std::string text(300000, 'w');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  CO_ASSERT_TRUE(co_await stream->write_all(platform::as_bytes(text)));
  std::string received;
  std::vector<std::size_t> sizes;
  while (received.size() < text.size()) {
    auto segment = co_await next_segment(built.stack.stream());
    CO_ASSERT_TRUE(segment);
    if (segment->payload.empty()) continue;
    if (segment->repr.seq_number == device.acked) {
      received.append(segment->payload.begin(), segment->payload.end());
      device.acked = device.acked + segment->payload.size();
      sizes.push_back(segment->payload.size());
    }
    co_await device.send(device.segment());
  }
  EXPECT_EQ(received, text);
  CO_ASSERT_TRUE(!sizes.empty());
  sizes.pop_back();
  EXPECT_EQ(std::ranges::count_if(sizes, [](std::size_t size) { return size != 1460; }), 0);
  runner.abort();
}

TEST(StackService, ABulkStreamLeavesInWholeSegments) {
  run_virtual(a_bulk_stream_leaves_in_whole_segments);
}

// The data segments the stack sends within the next 100 ms, shorter than the shortest
// retransmission time-out, as (offset from `base`, length).
using SentSegments = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
Task<SentSegments> data_sent_within_100ms(netstack_brastack::stack::StackStream& out, tcp::SeqNumber base) {
  SentSegments sent;
  const auto until = rt::now() + std::chrono::milliseconds(100);
  for (;;) {
    const auto left = until - rt::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto packet = co_await rt::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left), out.next());
    if (!packet || !*packet) break;
    auto segment = parse_tcp(**packet);
    if (!segment || segment->payload.empty()) continue;
    sent.emplace_back(segment->repr.seq_number - base, static_cast<std::uint32_t>(segment->payload.size()));
  }
  co_return sent;
}

// A hole at the start of the flight, the rest SACKed: what the peer holds is out of the
// network, so new data goes on leaving beside the repair, up to the allowance, and when the
// repair is lost too, the SACKs of that new data show it at once, long before the
// retransmission timer. The whole flight counted against the allowance until the hole was
// filled: only the timer found a lost repair, where a kernel takes about one round trip.
Task<void> new_data_goes_out_while_a_hole_is_repaired() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  const std::string text(100000, 'h');
  CO_ASSERT_TRUE(co_await stream->write_all(platform::as_bytes(text)));
  const tcp::SeqNumber base = device.acked;
  constexpr std::uint32_t MSS = 1460, FLIGHT = 14600;  // the initial window
  for (std::uint32_t at = 0; at < FLIGHT; at += MSS) {
    auto segment = co_await next_segment(built.stack.stream());
    CO_ASSERT_TRUE(segment && segment->repr.seq_number == base + at && segment->payload.size() == MSS);
  }
  // At once, the first segment is lost, the other nine arrive: it goes again, and nine new
  // ones.
  auto sack = device.segment();
  sack.sack_ranges[0] = std::pair{(base + MSS).value(), (base + FLIGHT).value()};
  co_await device.send(sack);
  SentSegments expected = {{0, MSS}};
  for (std::uint32_t at = FLIGHT; at < 2 * FLIGHT - MSS; at += MSS) expected.emplace_back(at, MSS);
  const SentSegments repair = co_await data_sent_within_100ms(built.stack.stream(), base);
  EXPECT_EQ(repair, expected);
  // The repair is lost as well; the new data arrives.
  sack.sack_ranges[0] = std::pair{(base + MSS).value(), (base + 2 * FLIGHT - MSS).value()};
  co_await device.send(sack);
  const SentSegments again = co_await data_sent_within_100ms(built.stack.stream(), base);
  CO_ASSERT_TRUE(!again.empty());
  EXPECT_EQ(again.front(), (std::pair<std::uint32_t, std::uint32_t>{0, MSS}));
  runner.abort();
}

TEST(StackService, NewDataGoesOutWhileAHoleIsRepaired) {
  run_virtual(new_data_goes_out_while_a_hole_is_repaired);
}

}  // namespace service_test
}  // namespace netstack_test
