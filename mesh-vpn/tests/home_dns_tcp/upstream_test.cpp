// The upstream resolver connection on its own, against resolvers of the test's own over
// loopback: connection generations, the resolver list in order, the reader's pacing by
// admissions and consumed signals, every way a resolver can break the framing, and how a
// frame leaves on the socket.

#include "userspace_gateway/home_dns/tcp/upstream.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/net/sockaddr.hpp"
#include "tcp_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream {
namespace {

using home_lan::ScriptedTcpResolver;
using home_lan::TcpQuerySeen;
using home_lan::TcpStep;
using testing::answer_for;
using testing::query_for;
namespace rt = platform::runtime;

// A loopback port nothing listens on: it refuses connections.
platform::net::SocketAddr refusing_address() {
  const int fd = home_lan::listen_tcp(testing::LOOPBACK_ANY_PORT);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(fd);
  return *platform::net::from_native(*reinterpret_cast<sockaddr*>(&local));
}

std::string text_of(const UpstreamResponse& response) {
  if (const auto* message = std::get_if<std::vector<std::uint8_t>>(&response.result)) {
    return "answer " + std::to_string(testing::id_of(*message));
  }
  if (std::holds_alternative<EndOfStream>(response.result)) return "end of stream";
  return to_string(std::get<VpnError>(response.result));
}

// The next response the reader hands over, as text with its generation.
rt::Task<std::string> next_response(RemoteState& remote) {
  auto receiving = remote.responses().recv();
  auto response = co_await std::move(receiving);
  if (!response) co_return "channel closed";
  co_return text_of(*response) + " (generation " + std::to_string(response->generation) + ")";
}

TEST(HomeDnsUpstream, ReusedConnectionGenerationsAndTheResolverList) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto home = testing::tcp_resolver(
      [](const TcpQuerySeen& q) { return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query))}}; });
  const auto authorization = testing::live_authorization();
  const platform::net::SocketAddr refused = refusing_address();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RemoteState remote;
    EXPECT_FALSE(remote.connected());
    // The first address refuses; the second is used, and its error forgotten.
    const std::vector<platform::net::SocketAddr> resolvers{refused, home->address()};
    for (std::uint16_t id = 1; id <= 2; ++id) {
      const auto query = query_for(id, "nas.home.arpa");
      auto sending = remote.send(query, resolvers, authorization, {});
      const auto sent = co_await std::move(sending);
      CO_ASSERT_TRUE(sent, to_string(sent.error()));
      auto next = next_response(remote);
      EXPECT_EQ(co_await std::move(next), "answer " + std::to_string(id) + " (generation 1)");
      remote.signal_consumed();
    }
    EXPECT_EQ(home->connections(), 1u);  // one connection for both
    auto closing = remote.close();
    co_await std::move(closing);
    EXPECT_FALSE(remote.connected());
    const auto query = query_for(3, "nas.home.arpa");
    auto sending = remote.send(query, resolvers, authorization, {});
    CO_ASSERT_TRUE(co_await std::move(sending));
    auto next = next_response(remote);
    EXPECT_EQ(co_await std::move(next), "answer 3 (generation 2)");
    EXPECT_EQ(home->connections(), 2u);
    auto closing_again = remote.close();
    co_await std::move(closing_again);
  });
}

TEST(HomeDnsUpstream, SendFailures) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto silent = testing::tcp_resolver([](const TcpQuerySeen&) { return std::vector<TcpStep>{}; });
  const auto authorization = testing::live_authorization();
  const platform::net::SocketAddr refused = refusing_address();
  struct Case {
    const char* what;
    std::vector<platform::net::SocketAddr> resolvers;
    std::size_t query_size;
    std::uint64_t generation;
    std::string expected;
  };
  const Case cases[] = {
      {"no resolver", {}, 0, 0, "service state error: Home DNS has no configured resolver"},
      {"every resolver refuses", {refused, refused}, 0, 0, "Connection refused"},
      {"the generation counter at its end",
       {silent->address()},
       0,
       std::numeric_limits<std::uint64_t>::max(),
       "service state error: Home DNS upstream generation exhausted"},
      {"a query too large to frame",
       {silent->address()},
       65'536,
       0,
       "VPN protocol error: strict Home DNS TCP frame is too large"},
  };
  test_support::run_current_thread([&]() -> rt::Task<void> {
    for (const Case& c : cases) {
      RemoteState remote;
      remote.set_generation_for_test(c.generation);
      std::vector<std::uint8_t> query = query_for(1, "nas.home.arpa");
      if (c.query_size > 0) query.resize(c.query_size);
      auto sending = remote.send(query, c.resolvers, authorization, {});
      const auto sent = co_await std::move(sending);
      EXPECT_EQ(sent ? "sent" : to_string(sent.error()), c.expected) << c.what;
      auto closing = remote.close();
      co_await std::move(closing);
    }
  });
  EXPECT_TRUE(silent->queries().empty());  // nothing too large was written
}

TEST(HomeDnsUpstream, TheReaderReadsOnlyWhatWasAdmittedAndConsumed) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Two answers in one segment for the second query; a third, unasked, after them.
  std::vector<std::uint8_t> first_query;
  auto home = testing::tcp_resolver([&](const TcpQuerySeen& q) {
    if (q.index == 0) {
      first_query = q.query;
      return std::vector<TcpStep>{};
    }
    return std::vector<TcpStep>{
        {home_lan::concat({home_lan::framed(answer_for(q.query)), home_lan::framed(answer_for(first_query)),
                           home_lan::framed(answer_for(q.query, 0, 99))})}};
  });
  const auto authorization = testing::live_authorization();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RemoteState remote;
    const std::vector<platform::net::SocketAddr> resolvers{home->address()};
    for (std::uint16_t id = 1; id <= 2; ++id) {
      const auto query = query_for(id, "nas.home.arpa");
      auto sending = remote.send(query, resolvers, authorization, {});
      CO_ASSERT_TRUE(co_await std::move(sending));
    }
    auto next = next_response(remote);
    EXPECT_EQ(co_await std::move(next), "answer 2 (generation 1)");
    // Until the exchange says it consumed the first, the second stays where it is.
    auto early_wait = rt::timeout(std::chrono::milliseconds(200), remote.responses().recv());
    const auto early = co_await std::move(early_wait);
    EXPECT_FALSE(early);
    remote.signal_consumed();
    auto second = next_response(remote);
    EXPECT_EQ(co_await std::move(second), "answer 1 (generation 1)");
    // Two admissions were granted: the third answer is not read, however long it waits.
    remote.signal_consumed();
    auto unasked_wait = rt::timeout(std::chrono::milliseconds(200), remote.responses().recv());
    const auto unasked = co_await std::move(unasked_wait);
    EXPECT_FALSE(unasked);
    // One more admission, as for a tolerated unmatched answer, lets it through.
    remote.admit_read();
    auto third = next_response(remote);
    EXPECT_EQ(co_await std::move(third), "answer 2 (generation 1)");
    auto closing = remote.close();
    co_await std::move(closing);
  });
}

TEST(HomeDnsUpstream, EveryBrokenFrameIsTheReadersFinalResult) {
  TEST_NEEDS_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    std::vector<TcpStep> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"a length of 0", {{{0, 0}}}, "VPN protocol error: strict Home DNS TCP frame length is invalid"},
      {"one length byte, then the end",
       {{{0}, {}, true}},
       "VPN protocol error: strict Home DNS TCP length prefix is incomplete"},
      {"the end at a frame boundary", {{{}, {}, true}}, "end of stream"},
      // As a resolver that closed resets a connection our next query reaches.
      {"a reset at a frame boundary", {{{}, {}, true, true}}, "end of stream"},
      {"the end inside a message", {{{0, 40, 1, 2, 3}, {}, true}}, "unexpected end of file"},
  };
  const auto authorization = testing::live_authorization();
  for (const Case& c : cases) {
    auto home = testing::tcp_resolver([&](const TcpQuerySeen&) { return c.steps; });
    test_support::run_current_thread([&]() -> rt::Task<void> {
      RemoteState remote;
      const std::vector<platform::net::SocketAddr> resolvers{home->address()};
      const auto query = query_for(1, "nas.home.arpa");
      auto sending = remote.send(query, resolvers, authorization, {});
      CO_ASSERT_TRUE(co_await std::move(sending));
      auto next = next_response(remote);
      EXPECT_EQ(co_await std::move(next), c.expected + " (generation 1)") << c.what;
      // A final result ends the reader: nothing more comes, even when consumed.
      remote.signal_consumed();
      remote.admit_read();
      auto after = rt::timeout(std::chrono::milliseconds(100), remote.responses().recv());
      const auto more = co_await std::move(after);
      EXPECT_TRUE(!more || !*more) << c.what;
      auto closing = remote.close();
      co_await std::move(closing);
    });
  }
}

TEST(HomeDnsUpstream, CloseDiscardsWhatTheReaderQueued) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The first query is answered; at the second the resolver closes the connection, so that
  // the reader holds its final result for a channel the first answer still fills.
  auto home = testing::tcp_resolver([](const TcpQuerySeen& q) {
    if (q.index == 0) return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query))}};
    return std::vector<TcpStep>{{{}, {}, true}};
  });
  const auto authorization = testing::live_authorization();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RemoteState remote;
    auto idle_close = remote.close();  // nothing to close: only the queue is emptied
    co_await std::move(idle_close);
    const std::vector<platform::net::SocketAddr> resolvers{home->address()};
    for (std::uint16_t id = 1; id <= 2; ++id) {
      const auto query = query_for(id, "nas.home.arpa");
      auto sending = remote.send(query, resolvers, authorization, {});
      CO_ASSERT_TRUE(co_await std::move(sending));
    }
    // The first answer waits in the channel; told it was consumed, the reader reads on.
    while (remote.responses().empty()) {
      auto pause = rt::sleep(std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
    remote.signal_consumed();
    while (home->closed_connections() == 0) {
      auto pause = rt::sleep(std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
    auto closing = remote.close();
    co_await std::move(closing);
    EXPECT_TRUE(remote.responses().empty());
    EXPECT_FALSE(remote.connected());
  });
}

// The socket stream the connection writes on: a frame goes to the kernel in one send when
// the caller flushes, so that its length and message share a segment (RFC 7766 section 8).
// The peer is a sequenced-packet socket, where each send is one record.
TEST(HomeDnsSocketStream, AFrameLeavesInOneSendAtTheFlush) {
  const home_lan::WireBytes longest = [] {
    home_lan::WireBytes out = testing::query_for(7, "nas.home.arpa");
    out.resize(TCP_FRAME_BOUND - 1);
    return out;
  }();
  const home_lan::WireBytes messages[] = {testing::query_for(1, "nas.home.arpa"), longest};
  for (const home_lan::WireBytes& message : messages) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const int buffer = 4 * TCP_FRAME_BOUND;
    ASSERT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
    bool sent_before_flush = true;
    const auto flushed = test_support::run_current_thread([&]() -> rt::Task<VpnResult<void>> {
      auto adopted = rt::AsyncFd::adopt(ends[0]);
      if (!adopted) co_return std::unexpected(VpnError::io(adopted.error()));
      SocketStream stream(std::make_shared<rt::AsyncFd>(std::move(*adopted)));
      const auto authorization = testing::live_authorization();
      auto writing = write_frame(stream, message, *authorization, {});
      if (auto written = co_await std::move(writing); !written) co_return written;
      pollfd peer{ends[1], POLLIN, 0};
      sent_before_flush = ::poll(&peer, 1, 0) != 0;
      auto flushing = stream.flush();
      auto done = co_await std::move(flushing);
      if (!done) co_return std::unexpected(VpnError::io(done.error()));
      co_return VpnResult<void>();
    });
    EXPECT_EQ(testing::text_of(flushed), "ok") << message.size();
    EXPECT_FALSE(sent_before_flush) << message.size();
    home_lan::WireBytes record(TCP_FRAME_BOUND + 2);
    const ssize_t got = ::recv(ends[1], record.data(), record.size(), MSG_DONTWAIT);
    record.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // One record holding the whole frame.
    EXPECT_EQ(record.size(), message.size() + 2);
    EXPECT_TRUE(record == home_lan::framed(message)) << message.size();
    ::close(ends[1]);
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream
