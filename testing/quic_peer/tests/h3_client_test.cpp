// The HTTP/3 test client against our test server: its control stream lives as long as the
// connection, and the client tool asks for the server name it was given.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3_probe/frames.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "quic_peer/h3_client.hpp"
#include "quic_peer/ngtcp2_peer.hpp"
#include "quic_peer/pattern.hpp"
#include "support/quic_pair.hpp"
#include "test_support/co_assert.hpp"

namespace quic_peer {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Task;

veltra::testing::PairOptions h3_pair() {
  veltra::testing::PairOptions options;
  options.alpn = {ALPN_H3};
  return options;
}

// Waits for the server to see the connection end, with a generous bound.
Task<bool> server_saw_the_end(const ServerStats& stats) {
  for (int i = 0; i < 6'000; ++i) {
    if (stats.closed_cleanly.load() + stats.control_streams_closed.load() > 0) co_return true;
    co_await platform::runtime::sleep(10ms);
  }
  co_return false;
}

// A server closes the connection when the client's control stream ends (RFC 9114 §6.2.1),
// so one that ended it after a request lost the next one, or its clean close.
TEST(H3ClientTest, RequestsShareOneControlStreamThatLastsUntilTheConnectionCloses) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::current_thread({});
  runtime.block_on([]() -> Task<void> {
    auto pair = veltra::testing::make_pair(h3_pair());
    CO_ASSERT_TRUE(pair, pair.error());
    auto connection = co_await veltra::testing::connect(*pair);
    CO_ASSERT_TRUE(connection, connection.error());
    auto h3 = co_await H3Client::start(*connection);
    CO_ASSERT_TRUE(h3, h3.error());
    for (const std::uint64_t length : {100'000u, 3'000u}) {
      auto download = co_await h3->get("localhost", "/" + std::to_string(length));
      CO_ASSERT_TRUE(download, download.error());
      EXPECT_EQ(download->status, 200u);
      EXPECT_EQ(download->digest, pattern_digest(length));
    }
    h3->close();
    CO_ASSERT_TRUE(co_await server_saw_the_end(*pair->stats));
    EXPECT_EQ(pair->stats->control_streams_closed.load(), 0u);
    EXPECT_EQ(pair->stats->closed_cleanly.load(), 1u);
    EXPECT_EQ(pair->stats->h3_requests.load(), 2u);
    co_await pair->client.wait_idle();
  }());
}

// The client tool's --server-name is the TLS name and the request's :authority; without it
// the authority is the address.
TEST(H3ClientTest, TheToolAsksForTheServerNameItWasGiven) {
  TEST_NEEDS_PRIVATE_NETWORK();
  struct Case {
    std::vector<std::string> extra_args;
    std::string authority_host;
  };
  for (const Case& c : {Case{{}, "127.0.0.1"}, Case{{"--server-name", "localhost"}, "localhost"}}) {
    SCOPED_TRACE(c.authority_host);
    auto runtime = platform::runtime::Runtime::current_thread({});
    runtime.block_on([](Case c) -> Task<void> {
      auto pair = veltra::testing::make_pair(h3_pair());
      CO_ASSERT_TRUE(pair, pair.error());
      const std::string address = "127.0.0.1:" + std::to_string(pair->server_address.port);
      auto dir = test_support::TemporaryFolder::create("quic-test-client-");
      CO_ASSERT_TRUE(dir, dir.error());
      std::vector<std::string> argv = {QUIC_TEST_CLIENT, address, "--get", "/1000"};
      argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
      auto client = ChildProcess::spawn(argv, dir->path() / "output");
      CO_ASSERT_TRUE(client, client.error());
      const auto status = co_await platform::runtime::spawn_blocking([&] { return client->wait_for(60s); });
      CO_ASSERT_TRUE(status && *status, "the client did not finish");
      EXPECT_EQ(**status, 0) << read_text(dir->path() / "output");
      EXPECT_EQ(pair->stats->authorities(),
                std::vector<std::string>{c.authority_host + ":" + std::to_string(pair->server_address.port)});
    }(c));
  }
}

}  // namespace
}  // namespace quic_peer
