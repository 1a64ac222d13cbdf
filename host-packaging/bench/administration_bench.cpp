// The administration server as the page uses it, with the tests' scripted backend: status
// requests, and one backend change reaching every open live stream.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"
#include "test_support/net_namespace.hpp"
#include "web_admin/network/settings.hpp"

namespace administration_bench {
namespace {

using web_admin_server_test::AdministrationServer;
using web_admin_server_test::Connection;
using vantorel_host::web_admin::BackendState;
using Clock = std::chrono::steady_clock;

constexpr int REQUESTS_PER_CLIENT = 100;
// Beyond this many connections closed unanswered one after the other, the server is taken
// as failing rather than busy.
constexpr int CLOSED_IN_A_ROW_LIMIT = 1000;
// The live stream sends at most one update per this spacing.
constexpr auto UPDATE_SPACING = std::chrono::milliseconds(250);

// GET /api/status signed in, from 1 or 8 clients at once, each on a thread of its own sending
// its next request once the answer came. The server ends each connection after its answer
// (Connection: close), so each request comes on a connection of its own, as the page's do.
void BM_StatusRequests(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  AdministrationServer server;
  const auto [cookie, csrf] = server.sign_in();
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: http://" +
                              server.host() + "\r\nCookie: " + cookie + "\r\nX-Vantorel-Csrf: " + csrf + "\r\n\r\n";
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> closed{0};
  std::int64_t answered = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
      threads.emplace_back([&server, &request, &failed, &closed] {
        int closed_in_a_row = 0;
        for (int n = 0; n < REQUESTS_PER_CLIENT;) {
          const auto answer = web_admin_server_test::exchange(server.port(), request);
          if (answer.raw.empty() && ++closed_in_a_row < CLOSED_IN_A_ROW_LIMIT) {
            // Closed unanswered: the server was at its connection cap, its earlier connections
            // still draining; asked again.
            closed.fetch_add(1);
            continue;
          }
          closed_in_a_row = 0;
          if (answer.status() != 200) {
            failed.fetch_add(1);
            return;
          }
          ++n;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    answered += static_cast<std::int64_t>(clients) * REQUESTS_PER_CLIENT;
    if (failed.load() != 0) {
      state.SkipWithError("a status request was not answered with 200");
      break;
    }
  }
  state.SetItemsProcessed(answered);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  // Connections the server closed unanswered at its cap, per answered request.
  state.counters["closed_unanswered"] =
      answered == 0 ? 0.0 : static_cast<double>(closed.load()) / static_cast<double>(answered);
}
BENCHMARK(BM_StatusRequests)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server admits this many live streams from loopback and as many from the LAN listener.
constexpr std::size_t LIVE_STREAMS_PER_KIND = 8;
// The LAN listener's address and a browser's on the allowed network, on this process's own
// loopback inside a network namespace of its own.
constexpr const char* LAN_ADDRESS = "10.0.0.5";
constexpr const char* LAN_BROWSER = "10.0.0.9";

// One end of a live stream: the bytes the server sends, read as they are needed.
class StreamEnd {
 public:
  virtual ~StreamEnd() = default;
  virtual void send(std::string_view bytes) = 0;
  virtual std::string read_head() = 0;
  // Exactly `count` bytes; fewer when the stream ended.
  virtual std::string read_bytes(std::size_t count) = 0;
};

class LoopbackEnd final : public StreamEnd {
 public:
  explicit LoopbackEnd(std::uint16_t port) : connection_(port) {}
  void send(std::string_view bytes) override { connection_.send(bytes); }
  std::string read_head() override { return connection_.read_head(); }
  std::string read_bytes(std::size_t count) override { return connection_.read_bytes(count); }

 private:
  Connection connection_;
};

// A browser on the LAN: TLS to the LAN listener (its certificate not checked: only the
// stream's delivery is measured).
class LanEnd final : public StreamEnd {
 public:
  explicit LanEnd(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, LAN_BROWSER, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, LAN_ADDRESS, &remote.sin_addr);
    timeval bound{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    static constexpr unsigned char OFFERED[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_, OFFERED, sizeof OFFERED - 1);
    SSL_set_fd(ssl_, fd_);
    connected_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
                 SSL_connect(ssl_) == 1;
  }
  ~LanEnd() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }
  void send(std::string_view bytes) override {
    if (connected_) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  std::string read_head() override {
    while (connected_ && unread_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    const auto end = unread_.find("\r\n\r\n");
    const auto length = end == std::string::npos ? unread_.size() : end + 4;
    auto head = unread_.substr(0, length);
    unread_.erase(0, length);
    return head;
  }
  std::string read_bytes(std::size_t count) override {
    while (connected_ && unread_.size() < count && fill()) {
    }
    auto bytes = unread_.substr(0, std::min(count, unread_.size()));
    unread_.erase(0, bytes.size());
    return bytes;
  }

 private:
  bool fill() {
    char chunk[4096];
    const int got = SSL_read(ssl_, chunk, sizeof chunk);
    if (got <= 0) return false;
    unread_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string unread_;
};

// One server frame of a live stream; opcode 0xFF when the stream ended.
web_admin_server_test::WebSocketFrame read_frame(StreamEnd& end) {
  const auto start = end.read_bytes(2);
  if (start.size() < 2) return {0xFF, {}};
  std::size_t length = static_cast<std::uint8_t>(start[1]) & 0x7F;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extended != 0) {
    length = 0;
    for (const char byte : end.read_bytes(extended)) length = (length << 8) | static_cast<std::uint8_t>(byte);
  }
  return {static_cast<std::uint8_t>(start[0] & 0x0F), end.read_bytes(length)};
}

// Open live streams, up to 8 from loopback and the rest from the LAN, each read by a thread of
// its own that notes which revision arrived last.
class Streams {
 public:
  Streams(AdministrationServer& server, std::size_t count) : server_(server) {
    using vantorel_host::web_admin::CookieSecurity;
    const auto now = std::chrono::steady_clock::now();
    // The cookie and the token each stream proves in its first message.
    const auto session = [&](CookieSecurity kind) {
      const auto opened = server.administration().authentication.open_session(kind, now);
      return std::pair{opened.set_cookie.substr(0, opened.set_cookie.find(';')), std::string(opened.csrf.expose())};
    };
    const auto [loopback_cookie, loopback_csrf] = session(CookieSecurity::Loopback);
    const auto [lan_cookie, lan_csrf] =
        count > LIVE_STREAMS_PER_KIND ? session(CookieSecurity::Tls) : std::pair<std::string, std::string>{};
    const std::string lan_host = std::string(LAN_ADDRESS) + ":" + std::to_string(server.port());
    for (std::size_t i = 0; i < count; ++i) {
      const bool lan = i >= LIVE_STREAMS_PER_KIND;
      if (lan) {
        ends_.push_back(std::make_unique<LanEnd>(server.port()));
      } else {
        ends_.push_back(std::make_unique<LoopbackEnd>(server.port()));
      }
      const std::string host = lan ? lan_host : server.host();
      ends_.back()->send("GET /api/live HTTP/1.1\r\nHost: " + host +
                         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
                         (lan ? "https://" : "http://") + host + "\r\nCookie: " + (lan ? lan_cookie : loopback_cookie) +
                         "\r\n\r\n");
      if (!ends_.back()->read_head().starts_with("HTTP/1.1 101 ")) refused_ = true;
      ends_.back()->send(web_admin_server_test::masked_frame(0x1, lan ? lan_csrf : loopback_csrf));
    }
    latest_.assign(count, 0);
    updates_.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) readers_.emplace_back([this, i] { read(i); });
  }
  ~Streams() {
    // Signing out ends every stream with its close frame, and so each reader.
    using vantorel_host::web_admin::CookieSecurity;
    server_.administration().authentication.logout(CookieSecurity::Loopback);
    server_.administration().authentication.logout(CookieSecurity::Tls);
    server_.administration().changes.notify_waiters();
    for (auto& reader : readers_) reader.join();
  }
  bool refused() const { return refused_; }
  // Waits until every stream has had its first update; false past the bound.
  bool await_first(Clock::duration bound) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, bound, [&] {
      return std::all_of(updates_.begin(), updates_.end(), [](std::uint64_t count) { return count > 0; });
    });
  }
  // Waits until every stream has seen `revision` (or a later one); false past the bound.
  bool await_all(std::uint64_t revision, Clock::duration bound) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, bound, [&] {
      return std::all_of(latest_.begin(), latest_.end(), [&](std::uint64_t seen) { return seen >= revision; });
    });
  }
  // The revision every stream has seen.
  std::uint64_t latest() const {
    std::lock_guard guard(lock_);
    return *std::min_element(latest_.begin(), latest_.end());
  }
  std::uint64_t updates() const {
    std::lock_guard guard(lock_);
    std::uint64_t total = 0;
    for (const auto count : updates_) total += count;
    return total;
  }

 private:
  void read(std::size_t index) {
    for (;;) {
      const auto frame = read_frame(*ends_[index]);
      if (frame.opcode != 0x1) return;
      const auto update = nlohmann::json::parse(frame.payload, nullptr, false);
      if (!update.is_object() || !update.contains("state_revision")) return;
      std::lock_guard guard(lock_);
      latest_[index] = update["state_revision"].get<std::uint64_t>();
      updates_[index] += 1;
      arrived_.notify_all();
    }
  }

  AdministrationServer& server_;
  std::vector<std::unique_ptr<StreamEnd>> ends_;
  std::vector<std::thread> readers_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::uint64_t> latest_;
  std::vector<std::uint64_t> updates_;
  bool refused_ = false;
};

// One backend change until every open live stream received it: 1 stream, and 16 (the 8 the
// server admits from loopback and 8 from browsers on the LAN over TLS). Each change comes
// after the spacing has passed since the one before, so the figure is the delivery itself,
// not the spacing.
void BM_LiveFanOut(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::optional<AdministrationServer> running;
  if (count <= LIVE_STREAMS_PER_KIND) {
    running.emplace();
  } else {
    // The LAN listener needs its address: on this process's loopback, in a namespace of its own.
    static const bool lan_ready = test_support::enter_private_network_namespace() &&
                                  test_support::run_command("ip addr add 10.0.0.5/24 dev lo") &&
                                  test_support::run_command("ip addr add 10.0.0.9/32 dev lo");
    if (!lan_ready) {
      state.SkipWithError("network namespaces were refused: run as root");
      return;
    }
    running.emplace(vantorel_host::web_admin::configuration::Configuration{}, vantorel_host::web_admin::ServerLimits{},
                    false,
                    vantorel_host::web_admin::network::Settings{true, platform::net::parse_ip(LAN_ADDRESS),
                                                                platform::net::parse_net("10.0.0.0/24")});
    for (int i = 0; i < 3000 && !running->administration().network.snapshot().active; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  AdministrationServer& server = *running;
  Streams streams(server, count);
  if (streams.refused() || !streams.await_first(std::chrono::seconds(30))) {
    state.SkipWithError("a live stream did not open");
    return;
  }
  std::uint64_t revision = streams.latest();
  std::int64_t changes = 0;
  double slowest = 0;
  bool even = false;
  for (auto _ : state) {
    std::this_thread::sleep_for(UPDATE_SPACING + std::chrono::milliseconds(20));
    even = !even;
    const auto published = Clock::now();
    server.publish(even ? BackendState::Running : BackendState::Stopped);
    ++revision;
    if (!streams.await_all(revision, std::chrono::seconds(30))) {
      state.SkipWithError("a change did not reach every live stream");
      return;
    }
    const double took = std::chrono::duration<double>(Clock::now() - published).count();
    slowest = std::max(slowest, took);
    state.SetIterationTime(took);
    ++changes;
  }
  state.counters["slowest_ms"] = slowest * 1e3;

  // Changes faster than the spacing: each stream carries the latest state at its spacing, so
  // the rate per stream holds near 4 updates a second and never above it.
  const auto before = streams.updates();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(2);
  while (Clock::now() < end) {
    even = !even;
    server.publish(even ? BackendState::Running : BackendState::Stopped);
    ++revision;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  streams.await_all(revision, std::chrono::seconds(30));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["updates_per_s_per_stream"] =
      static_cast<double>(streams.updates() - before) / static_cast<double>(count) / seconds;
}
BENCHMARK(BM_LiveFanOut)->Arg(1)->Arg(16)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace administration_bench
