// The handshake data of a connection being established: known before the handshake
// completes, and a waiter for it learns the error when the attempt ends first.

#include <gtest/gtest.h>

#include <string>

#include "../support/quic_pair.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Task;

std::string protocol_of(const veltra_proto::crypto::HandshakeData& data) {
  return data.protocol ? std::string(data.protocol->begin(), data.protocol->end()) : std::string();
}

TEST(HandshakeDataTest, GivesTheAgreedProtocolOrTheErrorThatEndedTheAttempt) {
  TEST_NEEDS_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    const char* client_alpn;
    bool connects;
  };
  for (const Case& c : {Case{"a protocol the server speaks", quic_peer::ALPN_ECHO, true},
                        Case{"a protocol the server does not speak", "no-such-protocol", false}}) {
    SCOPED_TRACE(c.name);
    auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "handshake"});
    runtime.block_on([](Case c) -> Task<void> {
      auto pair = testing::make_pair(testing::PairOptions{});
      CO_ASSERT_TRUE(pair, pair.error());
      auto config = quic_peer::client_config({c.client_alpn});
      CO_ASSERT_TRUE(config, config.error());
      auto connecting = pair->client.connect_with(*config, pair->server_address, "localhost");
      CO_ASSERT_TRUE(connecting);

      const auto data = co_await platform::runtime::timeout(60s, connecting->handshake_data());
      CO_ASSERT_TRUE(data, "no handshake-data notice");
      const auto connection = co_await std::move(*connecting);
      EXPECT_EQ(data->has_value(), c.connects);
      EXPECT_EQ(connection.has_value(), c.connects);
      if (c.connects) {
        EXPECT_EQ(protocol_of(**data), quic_peer::ALPN_ECHO);
        connection->close(VarInt(), {});
      } else if (!data->has_value() && !connection) {
        EXPECT_EQ((*data).error(), connection.error());
      }
      co_await pair->client.wait_idle();
    }(c));
  }
}

testing::PairOptions no_server_loop() {
  testing::PairOptions options;
  options.serve = false;
  return options;
}

TEST(HandshakeDataTest, AWaiterLearnsOfAnAttemptClosedBeforeThePeerAnswered) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    testing::BoundSocket silent("127.0.0.1");  // a peer that never answers
    auto pair = testing::make_pair(no_server_loop());
    CO_ASSERT_TRUE(pair, pair.error());
    auto connecting = pair->client.connect({testing::ip("127.0.0.1"), silent.port()}, "localhost");
    CO_ASSERT_TRUE(connecting);
    auto waiter = platform::runtime::spawn(connecting->handshake_data());
    co_await platform::runtime::sleep(10ms);
    {
      // Dropping the last handle of the attempt closes it.
      Connecting dropped = std::move(*connecting);
    }
    const auto data = co_await platform::runtime::timeout(20s, std::move(waiter));
    CO_ASSERT_TRUE(data, "no handshake-data notice");
    CO_ASSERT_TRUE(*data);
    CO_ASSERT_TRUE(!**data);
    EXPECT_EQ((**data).error().kind(), ConnectionError::Kind::LocallyClosed);
  }());
}

}  // namespace
}  // namespace veltra
