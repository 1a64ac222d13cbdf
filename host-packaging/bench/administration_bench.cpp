// The administration server as the page uses it, with the tests' scripted backend: status
// requests, and one backend change reaching every open live stream.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"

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
                              server.host() + "\r\nCookie: " + cookie + "\r\n\r\n";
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

// Open live streams, each read by a thread of its own that notes when each revision arrived.
class Streams {
 public:
  Streams(AdministrationServer& server, const std::string& cookie, std::size_t count) : server_(server) {
    const std::string upgrade = "GET /api/live HTTP/1.1\r\nHost: " + server.host() +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" +
                                server.host() + "\r\nCookie: " + cookie + "\r\n\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      connections_.emplace_back(server.port());
      connections_.back().send(upgrade);
      if (!connections_.back().read_head().starts_with("HTTP/1.1 101 ")) refused_ = true;
    }
    latest_.assign(count, 0);
    updates_.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) readers_.emplace_back([this, i] { read(i); });
  }
  ~Streams() {
    // Signing out ends every stream with its close frame, and so each reader.
    server_.administration().authentication.logout(vantorel_host::web_admin::CookieSecurity::Loopback);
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
      const auto frame = web_admin_server_test::read_frame(connections_[index]);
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
  std::vector<Connection> connections_;
  std::vector<std::thread> readers_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::uint64_t> latest_;
  std::vector<std::uint64_t> updates_;
  bool refused_ = false;
};

// One backend change until every open live stream received it, for 1 stream and for the 8
// that the server admits from loopback (8 more come only from the LAN listener). Each change
// comes after the spacing has passed since the one before, so the figure is the delivery
// itself, not the spacing.
void BM_LiveFanOut(benchmark::State& state) {
  AdministrationServer server;
  const auto [cookie, csrf] = server.sign_in();
  const auto count = static_cast<std::size_t>(state.range(0));
  Streams streams(server, cookie, count);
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
BENCHMARK(BM_LiveFanOut)->Arg(1)->Arg(8)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace administration_bench
