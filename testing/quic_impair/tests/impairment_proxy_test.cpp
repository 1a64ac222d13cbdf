// The impairment proxy between a client and an echo server on real sockets, and the
// command-line tool around it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <set>

#include "impair_test_support.hpp"
#include "quic_impair/impairment_proxy.hpp"
#include "test_support/child_signals.hpp"

namespace quic_impair {
namespace {

using namespace std::chrono_literals;
using testing::Task;

// One burst of datagrams sent at once, as the path toward the target saw it.
struct Burst {
  std::uint64_t offered = 0;
  std::uint64_t lost = 0;  // before the bottleneck
  platform::Duration span{};  // from the first send until the proxy had offered every one
};

struct Through {
  std::vector<testing::Arrival> echoes;
  std::vector<platform::Instant> sent;
  std::vector<Burst> bursts;
  ProxyStats stats;
};

// Until the proxy has offered `count` datagrams toward the target; false past a bound that
// only a broken proxy reaches.
Task<bool> proxy_offered(const ImpairmentProxy& proxy, std::uint64_t count) {
  const platform::Instant deadline = platform::runtime::now() + 60s;
  while (proxy.stats().toward_target.offered < count) {
    if (platform::runtime::now() >= deadline) co_return false;
    co_await platform::runtime::sleep(1ms);
  }
  co_return true;
}

// Sends numbered datagrams of `size` bytes to an echo server through a proxy with `path`
// both ways, in bursts of `burst` sent at once (each after the proxy took the one before)
// for as long as `more` asks for another. A burst stays well within what a loopback
// socket holds, so nothing is lost outside the paths.
Task<Through> through_proxy(quic_sim::LinkConfig path, std::size_t size, std::uint32_t burst,
                            std::function<bool(const Through&)> more) {
  testing::BoundSocket server_bound("127.0.0.1");
  testing::BoundSocket client_bound("127.0.0.1");
  const SocketAddress server{testing::ip("127.0.0.1"), server_bound.port()};
  auto echoing = platform::runtime::spawn(testing::echo(testing::wrap(server_bound)));
  auto proxy = ImpairmentProxy::bind(
      {.listen = {testing::ip("127.0.0.1"), 0}, .target = server, .toward_target = path, .toward_client = path});
  EXPECT_TRUE(proxy);
  if (!proxy) co_return Through{};
  auto serving = platform::runtime::spawn(proxy->run());
  auto client = testing::wrap(client_bound);
  // Complete once every datagram sent went through both paths and each one that passed
  // them came back.
  bool sending = true;
  Through through;
  auto all_accounted = [&proxy, &sending, &through](const std::vector<testing::Arrival>& arrivals) {
    const ProxyStats stats = proxy->stats();
    return !sending && stats.toward_target.offered == through.sent.size() &&
           stats.toward_client.offered == stats.toward_target.delivered &&
           arrivals.size() == stats.toward_client.delivered;
  };
  auto collecting = platform::runtime::spawn(testing::collect_until(client, all_accounted));

  while (more(through)) {
    const quic_sim::LinkStats before = proxy->stats().toward_target;
    const platform::Instant start = platform::runtime::now();
    for (std::uint32_t i = 0; i < burst; ++i) {
      const auto bytes = testing::numbered(static_cast<std::uint32_t>(through.sent.size()), size);
      EXPECT_TRUE(client->try_send({proxy->local_addr(), EcnCodepoint::Ect1, bytes, std::nullopt, std::nullopt}));
      through.sent.push_back(platform::runtime::now());
    }
    const bool offered = co_await proxy_offered(*proxy, through.sent.size());
    EXPECT_TRUE(offered);
    if (!offered) break;
    const quic_sim::LinkStats after = proxy->stats().toward_target;
    const Burst done{after.offered - before.offered, after.lost - before.lost, platform::runtime::now() - start};
    through.bursts.push_back(done);
  }
  sending = false;
  auto echoes = co_await collecting;
  through.echoes = echoes ? std::move(*echoes) : std::vector<testing::Arrival>{};
  through.stats = proxy->stats();
  serving.abort();
  echoing.abort();
  co_await serving;  // the proxy's tasks stop before it goes
  co_return through;
}

TEST(ImpairmentProxyTest, DelaysBothWaysAndKeepsTheEcnCodepoint) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  const Through through =
      runtime.block_on(through_proxy({.delay = 15ms}, 300, 20, [](const Through& through) { return through.sent.empty(); }));
  ASSERT_EQ(through.echoes.size(), 20u);
  for (const auto& echo : through.echoes) {
    EXPECT_GE(echo.at - through.sent[echo.number], 30ms);
    EXPECT_EQ(echo.ecn, EcnCodepoint::Ect1);
  }
  EXPECT_EQ(through.stats.clients, 1u);
}

// The fewest datagrams of `size` bytes the bottleneck of `path` must have dropped from the
// bursts: of what reached it, no more than the queue plus what the rate drained while the
// burst was offered (and the one datagram being sent when it began) can have gone through.
std::uint64_t certain_queue_drops(const Through& through, const quic_sim::LinkConfig& path, std::size_t size) {
  std::uint64_t drops = 0;
  for (const Burst& burst : through.bursts) {
    const double drained = static_cast<double>(path.rate) * std::chrono::duration<double>(burst.span).count();
    const double excess = static_cast<double>((burst.offered - burst.lost) * size) -
                          static_cast<double>(path.queue_limit + size) - drained;
    if (excess > 0) drops += static_cast<std::uint64_t>(excess / static_cast<double>(size));
  }
  return drops;
}

TEST(ImpairmentProxyTest, LossReorderingAndTheBottleneckShowAtTheFarEnd) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  // Bursts of 50 kB into a 10 kB queue drained at 100 kB/s: a burst overflows it unless the
  // proxy took about a third of a second to read it, which a loaded machine can make it
  // take. Bursts go on until at least one certainly overflowed.
  constexpr std::size_t SIZE = 1000;
  const quic_sim::LinkConfig path{.delay = 5ms, .rate = 100'000, .queue_limit = 10'000, .loss = 0.1,
                                  .reorder = 0.1, .reorder_delay = 30ms};
  const Through through = runtime.block_on(through_proxy(path, SIZE, 50, [&path](const Through& through) {
    return through.sent.size() < 200 || (certain_queue_drops(through, path, SIZE) == 0 && through.sent.size() < 1000);
  }));
  const ProxyStats& stats = through.stats;
  // What came back is what passed both paths.
  EXPECT_EQ(through.echoes.size(), stats.toward_client.delivered);
  EXPECT_EQ(stats.toward_client.offered, stats.toward_target.delivered);
  EXPECT_EQ(stats.toward_target.offered, through.sent.size());
  EXPECT_GT(stats.toward_target.lost + stats.toward_client.lost, 0u);
  EXPECT_GT(stats.toward_target.reordered + stats.toward_client.reordered, 0u);
  std::uint32_t late = 0;
  std::uint32_t highest = 0;
  for (const auto& echo : through.echoes) {
    if (echo.number < highest) ++late;
    highest = std::max(highest, echo.number);
  }
  EXPECT_GT(late, 0u);
  // The queue fills and drops what it cannot hold, and never holds more than its limit.
  const std::uint64_t certain = certain_queue_drops(through, path, SIZE);
  EXPECT_GT(certain, 0u);
  EXPECT_GE(stats.toward_target.dropped_queue, certain);
  EXPECT_LE(stats.toward_target.max_queue_bytes, path.queue_limit);
}

struct Received {
  std::uint32_t number = 0;
  SocketAddress from;
};

// The next datagram on `socket`; none past a bound only a broken proxy reaches.
Task<std::optional<Received>> receive_one(std::shared_ptr<veltra::AsyncUdpSocket> socket) {
  std::vector<std::uint8_t> buffer(1 << 16);
  const platform::MutableByteView slot(buffer);
  veltra::udp::RecvMeta meta;
  const auto got = co_await platform::runtime::timeout(60s, socket->poll_recv(std::span(&slot, 1), std::span(&meta, 1)));
  if (!got || !*got || meta.len < 4) co_return std::nullopt;
  Received received{0, meta.addr};
  std::memcpy(&received.number, buffer.data(), 4);
  co_return received;
}

// Whether the port is free on 127.0.0.1, so no socket is left to receive on it.
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// After rebind() the target sees the client's next datagram come from a new port, and its
// answers there reach the client; what it sends to the old port still arrives while that
// stays open, and nothing can once it is closed.
TEST(ImpairmentProxyTest, RebindingMovesTheClientToANewPortAndKeepsOrClosesTheOld) {
  TEST_NEEDS_PRIVATE_NETWORK();
  for (const OldPort old_port : {OldPort::Open, OldPort::Closed}) {
    SCOPED_TRACE(old_port == OldPort::Open ? "old port open" : "old port closed");
    platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
    runtime.block_on([](OldPort old_port) -> Task<void> {
      testing::BoundSocket target_bound("127.0.0.1");
      testing::BoundSocket client_bound("127.0.0.1");
      auto target = testing::wrap(target_bound);
      auto client = testing::wrap(client_bound);
      auto proxy = ImpairmentProxy::bind(
          {.listen = {testing::ip("127.0.0.1"), 0}, .target = {testing::ip("127.0.0.1"), target_bound.port()}});
      EXPECT_TRUE(proxy);
      if (!proxy) co_return;
      auto serving = platform::runtime::spawn(proxy->run());
      auto send = [](veltra::AsyncUdpSocket& socket, SocketAddress to, std::uint32_t number) {
        const auto bytes = testing::numbered(number);
        EXPECT_TRUE(socket.try_send({to, std::nullopt, bytes, std::nullopt, std::nullopt}));
      };

      send(*client, proxy->local_addr(), 1);
      const auto first = co_await receive_one(target);
      EXPECT_TRUE(first && first->number == 1);
      if (!first) co_return;
      send(*target, first->from, 11);
      const auto answer = co_await receive_one(client);
      EXPECT_TRUE(answer && answer->number == 11);

      proxy->rebind(old_port);
      send(*client, proxy->local_addr(), 2);
      const auto second = co_await receive_one(target);
      EXPECT_TRUE(second && second->number == 2);
      if (!second) co_return;
      EXPECT_NE(second->from.port, first->from.port);
      EXPECT_EQ(proxy->upstream_ports(), std::vector<std::uint16_t>{second->from.port});
      EXPECT_EQ(proxy->stats().rebound_flows, 1u);
      send(*target, second->from, 12);
      const auto new_answer = co_await receive_one(client);
      EXPECT_TRUE(new_answer && new_answer->number == 12);

      if (old_port == OldPort::Open) {
        send(*target, first->from, 13);
        const auto old_answer = co_await receive_one(client);
        EXPECT_TRUE(old_answer && old_answer->number == 13);
        EXPECT_FALSE(port_free(first->from.port));
      } else {
        const platform::Instant deadline = platform::runtime::now() + 60s;
        while (!port_free(first->from.port) && platform::runtime::now() < deadline) {
          co_await platform::runtime::sleep(1ms);
        }
        EXPECT_TRUE(port_free(first->from.port)) << "the old port stayed open";
      }
      serving.abort();
      co_await serving;
    }(old_port));
  }
}

// A proxy that lost everything carries datagrams again once its paths are changed, without
// a new proxy or a new flow.
TEST(ImpairmentProxyTest, NewPathsApplyToWhatIsOfferedNext) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    testing::BoundSocket server_bound("127.0.0.1");
    testing::BoundSocket client_bound("127.0.0.1");
    auto echoing = platform::runtime::spawn(testing::echo(testing::wrap(server_bound)));
    auto client = testing::wrap(client_bound);
    auto proxy = ImpairmentProxy::bind({.listen = {testing::ip("127.0.0.1"), 0},
                                        .target = {testing::ip("127.0.0.1"), server_bound.port()},
                                        .toward_target = {.loss = 1.0},
                                        .socket_buffer_bytes = 1 << 20});
    EXPECT_TRUE(proxy);
    if (!proxy) co_return;
    auto serving = platform::runtime::spawn(proxy->run());
    const auto first = testing::numbered(1);
    EXPECT_TRUE(client->try_send({proxy->local_addr(), std::nullopt, first, std::nullopt, std::nullopt}));
    EXPECT_TRUE(co_await proxy_offered(*proxy, 1));
    EXPECT_EQ(proxy->stats().toward_target.lost, 1u);

    proxy->set_paths({}, {.delay = 5ms});
    const auto second = testing::numbered(2);
    EXPECT_TRUE(client->try_send({proxy->local_addr(), std::nullopt, second, std::nullopt, std::nullopt}));
    const auto echoes = co_await testing::collect_until(
        client, [](const std::vector<testing::Arrival>& arrivals) { return !arrivals.empty(); });
    EXPECT_EQ(echoes.size(), 1u);
    EXPECT_TRUE(!echoes.empty() && echoes[0].number == 2);
    EXPECT_EQ(proxy->stats().clients, 1u);
    serving.abort();
    echoing.abort();
    co_await serving;
  }());
}

// Starts the tool with `arguments`; its standard output is readable from `out`.
pid_t start_tool(const std::vector<std::string>& arguments, int& out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    test_support::reset_signals_for_exec();
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(UDP_IMPAIR_PROXY));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(UDP_IMPAIR_PROXY, argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out = pipe_fds[0];
  return pid;
}

TEST(ImpairmentProxyTest, TheToolForwardsThroughItsPathAndRefusesBadArguments) {
  TEST_NEEDS_PRIVATE_NETWORK();
  testing::BoundSocket server_bound("127.0.0.1");
  const std::string target = "127.0.0.1:" + std::to_string(server_bound.port());
  int out = -1;
  const pid_t pid = start_tool({"--target", target, "--delay", "10ms", "--seed", "3"}, out);
  ASSERT_GT(pid, 0);
  FILE* lines = ::fdopen(out, "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%u,", &port), 1) << line;

  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  const auto round_trip = runtime.block_on([](testing::BoundSocket& server_bound,
                                              std::uint16_t port) -> Task<std::optional<platform::Duration>> {
    auto echoing = platform::runtime::spawn(testing::echo(testing::wrap(server_bound)));
    testing::BoundSocket client_bound("127.0.0.1");
    auto client = testing::wrap(client_bound);
    const auto bytes = testing::numbered(42);
    const platform::Instant sent = platform::runtime::now();
    EXPECT_TRUE(client->try_send({{testing::ip("127.0.0.1"), port}, std::nullopt, bytes, std::nullopt, std::nullopt}));
    const auto echoes =
        co_await testing::collect_until(client, [](const std::vector<testing::Arrival>& arrivals) { return !arrivals.empty(); });
    echoing.abort();
    if (echoes.size() != 1 || echoes[0].number != 42) co_return std::nullopt;
    co_return echoes[0].at - sent;
  }(server_bound, static_cast<std::uint16_t>(port)));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(lines);
  ASSERT_TRUE(round_trip);
  EXPECT_GE(*round_trip, 20ms);

  for (const auto& bad : std::vector<std::vector<std::string>>{{"--target", "nowhere"},
                                                               {"--target", target, "--delay", "5 parsecs"},
                                                               {"--target", target, "--rate", "fast"}}) {
    int ignored = -1;
    const pid_t refused = start_tool(bad, ignored);
    ASSERT_GT(refused, 0);
    ::waitpid(refused, &status, 0);
    ::close(ignored);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad.back();
  }
}

// One direction's counts from the tool's closing lines.
struct ToolCounts {
  unsigned long long offered = 0, delivered = 0, lost = 0, reordered = 0, duplicated = 0, dropped = 0;
};

std::optional<ToolCounts> tool_counts(const std::string& text, const std::string& direction) {
  const auto at = text.find(direction + " offered=");
  if (at == std::string::npos) return std::nullopt;
  ToolCounts counts;
  const std::string format = direction + " offered=%llu delivered=%llu lost=%llu reordered=%llu duplicated=%llu dropped=%llu";
  if (std::sscanf(text.c_str() + at, format.c_str(), &counts.offered, &counts.delivered, &counts.lost,
                  &counts.reordered, &counts.duplicated, &counts.dropped) != 6) {
    return std::nullopt;
  }
  return counts;
}

// As one of two hops of a path that loses and holds back three datagrams in four, the tool
// loses and holds back about half of what it is offered, and on SIGTERM says what it did
// with every datagram each way.
TEST(ImpairmentProxyTest, TheToolCarriesItsShareOfAPathAndCountsWhatItDid) {
  TEST_NEEDS_PRIVATE_NETWORK();
  testing::BoundSocket server_bound("127.0.0.1");
  const std::string target = "127.0.0.1:" + std::to_string(server_bound.port());
  int out = -1;
  const pid_t pid = start_tool({"--target", target, "--delay", "4ms", "--loss", "0.75", "--reorder", "0.75",
                                "--reorder-delay", "3ms", "--hops", "2", "--seed", "5"},
                               out);
  ASSERT_GT(pid, 0);
  FILE* lines = ::fdopen(out, "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%u,", &port), 1) << line;

  // 400 datagrams, then a marker again and again until one has come back: everything sent
  // before it has passed the proxy by then.
  constexpr std::uint32_t SENT = 400;
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  const bool marker_back = runtime.block_on([](testing::BoundSocket& server_bound, std::uint16_t port) -> Task<bool> {
    auto echoing = platform::runtime::spawn(testing::echo(testing::wrap(server_bound)));
    testing::BoundSocket client_bound("127.0.0.1");
    auto client = testing::wrap(client_bound);
    const SocketAddress proxy{testing::ip("127.0.0.1"), port};
    for (std::uint32_t i = 0; i < SENT; ++i) {
      const auto bytes = testing::numbered(i);
      EXPECT_TRUE(client->try_send({proxy, std::nullopt, bytes, std::nullopt, std::nullopt}));
      co_await platform::runtime::sleep(1ms);  // within what the tool's socket holds
    }
    const platform::Instant deadline = platform::runtime::now() + 60s;
    bool back = false;
    while (!back && platform::runtime::now() < deadline) {
      const auto marker = testing::numbered(testing::MARKER);
      EXPECT_TRUE(client->try_send({proxy, std::nullopt, marker, std::nullopt, std::nullopt}));
      const auto arrivals = co_await testing::collect_until(
          client, [](const std::vector<testing::Arrival>& arrivals) {
            return std::any_of(arrivals.begin(), arrivals.end(),
                               [](const testing::Arrival& a) { return a.number == testing::MARKER; });
          },
          50ms);
      back = std::any_of(arrivals.begin(), arrivals.end(),
                         [](const testing::Arrival& a) { return a.number == testing::MARKER; });
    }
    echoing.abort();
    co_return back;
  }(server_bound, static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(marker_back);

  ::kill(pid, SIGTERM);
  std::string closing;
  while (std::fgets(line, sizeof line, lines) != nullptr) closing += line;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(lines);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto toward_target = tool_counts(closing, "toward-target");
  const auto toward_client = tool_counts(closing, "toward-client");
  ASSERT_TRUE(toward_target && toward_client) << closing;
  // Whatever the kernel's socket dropped on a loaded machine, most datagrams reached the
  // proxy, and each one it was offered was either delivered or lost.
  EXPECT_GE(toward_target->offered, SENT / 2);
  for (const ToolCounts& counts : {*toward_target, *toward_client}) {
    EXPECT_EQ(counts.delivered + counts.lost, counts.offered) << closing;
    EXPECT_EQ(counts.duplicated + counts.dropped, 0u) << closing;
  }
  EXPECT_GT(toward_client->offered, 0u);
  EXPECT_LE(toward_client->offered, toward_target->delivered);
  // Half each, not three in four: the hop's share of the path.
  const double lost = static_cast<double>(toward_target->lost) / static_cast<double>(toward_target->offered);
  const double held = static_cast<double>(toward_target->reordered) / static_cast<double>(toward_target->delivered);
  EXPECT_GT(lost, 0.35);
  EXPECT_LT(lost, 0.65);
  EXPECT_GT(held, 0.3);
  EXPECT_LT(held, 0.7);
}

}  // namespace
}  // namespace quic_impair
