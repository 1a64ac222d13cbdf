// The stream handles against a live connection: queue limits, shutdown, abort and drop.

#include <gtest/gtest.h>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace stream_test {

namespace rt = platform::runtime;
using netstack_brastack::IoErrorKind;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpSocketState;

StackBuilder with_stream_queues() {
  return std::move(StackBuilder().stream_buffer_capacities(32768, 32768));
}

Task<void> send_queue_limits() {
  auto built = build_stack(with_stream_queues());
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);

  EXPECT_EQ(stream->try_write({}), (std::expected<std::size_t, netstack_brastack::IoError>(0)));
  const std::vector<std::uint8_t> bytes(50000, 'w');
  auto first = stream->try_write(bytes);
  CO_ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 32768u);
  EXPECT_FALSE(stream->try_write(bytes));  // full: it would wait
  // The service takes bytes from the queue into the socket; the writer goes on.
  auto second = co_await rt::timeout(WAIT_BOUND, stream->write(bytes));
  CO_ASSERT_TRUE(second && *second);
  EXPECT_GT(**second, 0u);
  runner.abort();
}

TEST(StackStream, TheSendQueueTakesWhatFitsAndThenWaits) {
  run_virtual(send_queue_limits);
}

// How the connection stands while the device's bytes wait in the socket behind a full receive
// queue, its FIN after them: still open for the stack's side, or ended in order (the stack's
// FIN acknowledged after the device's), in order with TIME-WAIT running out before the reader
// comes, or by a reset after the FIN. Whichever, the reader gets every byte and then the end
// of stream the FIN stands for.
enum class BehindTheQueue : std::uint8_t { Open, LastAck, TimeWaitRunsOut, ResetAfterTheFin };

struct BehindTheQueueCase {
  const char* name;
  BehindTheQueue end;
};

Task<void> receive_queue_fills_and_drains(BehindTheQueueCase c) {
  auto built = build_stack(with_stream_queues());
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open(), c.name);
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream, c.name);
  const auto stack_fin = [&]() -> Task<bool> {
    for (;;) {
      auto segment = co_await next_segment(built.stack.stream());
      if (!segment) co_return false;
      if (segment->repr.control == tcp::Control::Fin) {
        device.acked = segment->repr.seq_number + 1;
        co_return true;
      }
    }
  };
  std::optional<rt::JoinHandle<void>> shutdown;
  if (c.end == BehindTheQueue::TimeWaitRunsOut) {
    shutdown.emplace(rt::spawn(stream->shutdown()));
    CO_ASSERT_TRUE(co_await stack_fin(), c.name);
    co_await device.send(device.segment());
  }
  // Three times what the receive queue holds, then the FIN; nobody reads meanwhile.
  std::string sent;
  for (int i = 0; i < 100; ++i) {
    const std::string piece(1000, static_cast<char>('a' + i % 26));
    co_await device.send_data(piece);
    sent += piece;
  }
  co_await device.send(device.segment(tcp::Control::Fin));
  device.next = device.next + 1;
  co_await rt::sleep(std::chrono::milliseconds(10));
  switch (c.end) {
    case BehindTheQueue::Open: break;
    case BehindTheQueue::LastAck:
      shutdown.emplace(rt::spawn(stream->shutdown()));
      CO_ASSERT_TRUE(co_await stack_fin(), c.name);
      co_await device.send(device.segment());
      break;
    case BehindTheQueue::TimeWaitRunsOut: co_await rt::sleep(std::chrono::seconds(30)); break;
    case BehindTheQueue::ResetAfterTheFin: co_await device.send(device.segment(tcp::Control::Rst)); break;
  }
  co_await rt::sleep(std::chrono::milliseconds(10));
  EXPECT_EQ(stream->control()->receive_queue.len(), 32768u) << c.name;
  // Each read that makes room wakes the service, which moves the bytes that wait in the
  // socket at once, not when a timer of the connection next wakes it (virtual time).
  std::string got;
  std::vector<std::uint8_t> buffer(5000);
  for (;;) {
    auto n = co_await rt::timeout(std::chrono::seconds(1), stream->read(buffer));
    CO_ASSERT_TRUE(n && *n, c.name);
    if (**n == 0) break;
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**n));
  }
  EXPECT_EQ(got.size(), sent.size()) << c.name;
  EXPECT_TRUE(got == sent) << c.name;
  EXPECT_EQ(stream->control()->receive_state, TcpSocketState::Closed) << c.name;
  runner.abort();
}

TEST(StackStream, AFullReceiveQueueTakesTheRestAsTheReaderMakesRoom) {
  const BehindTheQueueCase cases[] = {
      {"the stack's side still open", BehindTheQueue::Open},
      {"closed in order", BehindTheQueue::LastAck},
      {"TIME-WAIT runs out before the reader comes", BehindTheQueue::TimeWaitRunsOut},
      {"reset after the device's FIN", BehindTheQueue::ResetAfterTheFin},
  };
  for (const BehindTheQueueCase& c : cases) {
    run_virtual([c] { return receive_queue_fills_and_drains(c); });
  }
}

Task<void> shutdown_waits_for_the_queue_and_the_close() {
  test_support::CapturedLog log("netstack_brastack::tcp=trace");
  auto built = build_stack(with_stream_queues());
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  const std::string text(20000, 's');
  auto written = stream->try_write(platform::as_bytes(text));
  CO_ASSERT_TRUE(written && *written);
  EXPECT_FALSE(stream->try_shutdown());
  EXPECT_EQ(stream->control()->send_state, TcpSocketState::Close);
  // The FIN comes after every queued byte.
  EXPECT_EQ(co_await device.receive(text.size()), text);
  std::optional<SegmentOut> fin;
  for (;;) {
    fin = co_await next_segment(built.stack.stream());
    CO_ASSERT_TRUE(fin);
    if (fin->repr.control == tcp::Control::Fin) break;
  }
  EXPECT_FALSE(stream->try_shutdown());  // FIN-WAIT: not closed yet
  device.acked = fin->repr.seq_number + 1;
  co_await device.send(device.segment(tcp::Control::Fin));
  // TIME-WAIT runs its 10 s on the virtual clock; then the shutdown completes.
  co_await rt::timeout(WAIT_BOUND, stream->shutdown());
  EXPECT_TRUE(stream->try_shutdown());
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("TRACE netstack_brastack::tcp closing TCP Write Half");
                          }),
            1);
  runner.abort();
}

TEST(StackStream, ShutdownSendsTheQueueThenFinAndCompletesWhenClosed) {
  run_virtual(shutdown_waits_for_the_queue_and_the_close);
}

Task<void> abort_with_data_in_both_queues() {
  auto built = build_stack(with_stream_queues());
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  co_await device.send_data("still queued");
  co_await rt::sleep(std::chrono::milliseconds(50));
  const auto control = stream->control();
  std::move(*stream).abort();
  // A reset goes to the device; the reader's bytes stay readable, then the end.
  for (;;) {
    auto segment = co_await next_segment(built.stack.stream());
    CO_ASSERT_TRUE(segment);
    if (segment->repr.control == tcp::Control::Rst) break;
  }
  EXPECT_EQ(control->send_state, TcpSocketState::Closed);
  EXPECT_EQ(control->receive_state, TcpSocketState::Closed);
  netstack_brastack::tcp::TcpStream reader(DEVICE, HOME, rt::Notify(), control);
  std::vector<std::uint8_t> buffer(64);
  EXPECT_EQ(reader.try_read(buffer), 12u);
  EXPECT_EQ(reader.try_read(buffer), 0u);
  auto refused = reader.try_write(buffer);
  CO_ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind, IoErrorKind::BrokenPipe);
  runner.abort();
}

TEST(StackStream, AbortResetsAndTheReaderStillGetsItsBytes) {
  run_virtual(abort_with_data_in_both_queues);
}

TEST(StackStream, AbortOfAClosedSendSideOnlyClosesTheReceiveSide) {
  auto control =
      std::make_shared<netstack_brastack::tcp::TcpSocketControl>(16, 16, rt::SemaphorePermit(), std::nullopt);
  control->send_state = TcpSocketState::Closed;
  netstack_brastack::tcp::TcpStream stream(DEVICE, HOME, rt::Notify(), control);
  std::move(stream).abort();
  EXPECT_EQ(control->send_state, TcpSocketState::Closed);
  EXPECT_EQ(control->receive_state, TcpSocketState::Close);
}

}  // namespace stream_test
}  // namespace netstack_test
