// Stream handles used from other threads than the stack's runner, on a multi-thread
// runtime: the control block's spin lock and the notifiers carry every exchange.

#include <gtest/gtest.h>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace cross_thread_test {

namespace rt = platform::runtime;

// One coroutine drives the whole exchange. It spawns the stack's runner, opens a connection from
// the device side, then moves 200,000 bytes up and 300,000 bytes down, with the stream's reader
// and writer each running as a spawned task. The upstream direction ends with a FIN, which lets
// the reader finish, while the downstream one ends at a byte count.
Task<std::string> read_to_end(netstack_brastack::tcp::TcpStream* stream) {
  std::string text;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    const std::size_t n = (co_await stream->read(buffer)).value_or(0);
    if (n == 0) co_return text;
    text.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

Task<void> both_ways_across_threads() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open());
  auto accepted = co_await built.listener->accept();
  CO_ASSERT_TRUE(accepted);
  auto stream = std::make_shared<netstack_brastack::tcp::TcpStream>(std::move(*accepted));

  std::string upstream;
  // Chunk 0 is all 'a', chunk 25 all 'z' and chunk 26 'a' again, so a lost chunk or two swapped
  // neighbours fail the comparison below.
  for (int i = 0; i < 200; ++i) upstream += std::string(1000, static_cast<char>('a' + i % 26));
  auto reader = rt::spawn(read_to_end(stream.get()));
  for (std::size_t at = 0; at < upstream.size(); at += 1000) {
    // The last chunk, at offset 199,000, carries the FIN. Without it the reader would keep waiting
    // for its zero-length read until the timeout.
    co_await device.send_data(upstream.substr(at, 1000),
                              at + 1000 == upstream.size() ? tcp::Control::Fin : tcp::Control::Psh);
  }
  auto got = co_await rt::timeout(WAIT_BOUND, std::move(reader));
  CO_ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, upstream);

  const std::string downstream(300000, 'z');
  auto writer =
      rt::spawn([](std::shared_ptr<netstack_brastack::tcp::TcpStream> s, std::string text) -> Task<bool> {
        auto written = co_await s->write_all(platform::as_bytes(text));
        co_return written.has_value();
      }(stream, downstream));
  EXPECT_EQ(co_await device.receive(downstream.size()), downstream);
  auto wrote = co_await rt::timeout(WAIT_BOUND, std::move(writer));
  CO_ASSERT_TRUE(wrote && *wrote && **wrote);
  runner.abort();
}

TEST(CrossThread, StreamsOnOtherThreadsCarryBothDirections) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 3, .thread_name = "netstack-test"});
  runtime.block_on(both_ways_across_threads());
}

}  // namespace cross_thread_test
}  // namespace netstack_test
