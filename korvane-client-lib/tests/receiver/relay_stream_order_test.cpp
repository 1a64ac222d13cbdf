// The test relay's streams to a client that hold more than the client's connection credit.
// The host reads a relay connection's streams in the order they were opened, and each read
// gives credit back; the relay has to spend that credit on the streams being read, or a
// reader waits for bytes that never come while later streams fill the credit.

#include <gtest/gtest.h>

#include <string>

#include "receive_host.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::receiver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 47 MiB against the 16 MiB of connection credit the host gives a relay.
constexpr std::size_t STREAMS = 1000;
constexpr std::size_t STREAM_BYTES = 48 * 1024;

TEST(TestRelayStreamOrder, StreamsBeyondTheClientsCreditArriveWholeWhenReadOneAfterAnother) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
  runtime.block_on([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    for (std::size_t i = 0; i < STREAMS; ++i) world->push(Bytes(STREAM_BYTES, static_cast<std::uint8_t>(i)));
    const auto transport = world->host->client()->transport();
    // No read has a deadline of its own, so a slow machine only makes this slower; the
    // fault it looks for is a reader that would wait for ever.
    const auto limit = rt::now() + 180s;
    std::size_t whole = 0;
    while (whole < STREAMS) {
      auto accepted = co_await rt::timeout_at(limit, transport->accept_uni());
      CO_ASSERT_TRUE(accepted && *accepted,
                     "accepted " + std::to_string(whole) + " whole streams, then none");
      auto reading = std::move(**accepted).read_to_end(STREAM_BYTES);
      auto read = co_await rt::timeout_at(limit, std::move(reading));
      CO_ASSERT_TRUE(read, "stream after " + std::to_string(whole) + " whole ones never ended");
      CO_ASSERT_TRUE(*read, "stream after " + std::to_string(whole) +
                                " whole ones: " + veltra::to_string((*read).error()));
      // The relay's own notices share the connection; the pushed streams are the full ones.
      if ((*read)->size() == STREAM_BYTES) ++whole;
    }
    co_await world->stop();
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::testing
