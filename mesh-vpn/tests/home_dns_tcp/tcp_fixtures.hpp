#pragma once
// What the DNS-over-TCP tests share: the device's end of a connection as a socket pair, a
// Home budget with one device's lease, queries and answers written with the test home
// network's DNS writer, and one run of the connection proxy.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../home_budget/budget_fixtures.hpp"
#include "../home_dns/fake_authorization.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "home_lan/scripted_tcp_resolver.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/home_dns/framing.hpp"
#include "userspace_gateway/home_dns/tcp/proxy.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::testing {

using home_dns::testing::FakeAuthorization;
using home_lan::DnsWriter;
using home_lan::WireBytes;

// Generous: only a lost segment or a loaded machine takes this long.
inline constexpr std::chrono::seconds EVENT_BOUND{20};

// Where the tests' own resolvers listen.
inline const platform::net::SocketAddr LOOPBACK_ANY_PORT{platform::net::IpAddr::v4(127, 0, 0, 1), 0};

inline std::unique_ptr<home_lan::ScriptedTcpResolver> tcp_resolver(home_lan::TcpResolverScript script) {
  const int fd = home_lan::listen_tcp(LOOPBACK_ANY_PORT);
  EXPECT_GE(fd, 0);
  return std::make_unique<home_lan::ScriptedTcpResolver>(fd, std::move(script));
}

inline WireBytes query_for(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1) {
  return DnsWriter(id, home_lan::WIRE_RD).question(home_lan::wire_name(name), qtype).bytes();
}

inline std::uint16_t id_of(const WireBytes& message) {
  return message.size() < 2 ? 0 : static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}
inline std::uint16_t rcode_of(const WireBytes& message) {
  return message.size() < 4 ? 0xffff : message[3] & 0x0f;
}

// The answer to a query: its header and question with QR, RA and `flags`, and one A record.
inline WireBytes answer_for(const WireBytes& query, std::uint16_t flags = 0, std::uint8_t last = 10) {
  WireBytes answer = home_lan::reply_to(query, static_cast<std::uint16_t>(home_lan::WIRE_RA | flags));
  if ((flags & 0x0f) != 0) return answer;
  const WireBytes record = home_lan::concat(
      {home_lan::wire_pointer(12), WireBytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 168, 77, last}});
  answer.insert(answer.end(), record.begin(), record.end());
  answer[7] = 1;  // ANCOUNT
  return answer;
}

// A connected pair of stream sockets: the device's end, which the test reads and writes
// with plain blocking calls, and the end the proxy serves.
class DevicePair {
 public:
  DevicePair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    device_ = ends[0];
    proxy_ = ends[1];
  }
  ~DevicePair() {
    if (device_ >= 0) ::close(device_);
    if (proxy_ >= 0) ::close(proxy_);
  }
  DevicePair(const DevicePair&) = delete;
  DevicePair& operator=(const DevicePair&) = delete;

  // The proxy's end, handed over once.
  int take_proxy_end() { return std::exchange(proxy_, -1); }

  void send(const WireBytes& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(device_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "device write failed";
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  void send_query(const WireBytes& query) const { send(home_lan::framed(query)); }
  // The device ends its sending direction.
  void end_input() const { ::shutdown(device_, SHUT_WR); }

  // The next framed answer, or nothing when the connection ended or `limit` passed first.
  std::optional<WireBytes> next_answer(std::chrono::milliseconds limit = EVENT_BOUND) const {
    std::uint8_t length[2];
    if (!read_exact(length, 2, limit)) return std::nullopt;
    WireBytes answer((std::size_t{length[0]} << 8) | length[1]);
    if (!read_exact(answer.data(), answer.size(), limit)) return std::nullopt;
    return answer;
  }
  // Every answer until the proxy's end closed.
  std::vector<WireBytes> answers_until_closed() const {
    std::vector<WireBytes> out;
    while (auto answer = next_answer()) out.push_back(std::move(*answer));
    return out;
  }

 private:
  bool read_exact(std::uint8_t* into, std::size_t count, std::chrono::milliseconds limit) const {
    std::size_t got = 0;
    while (got < count) {
      pollfd ready{device_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
      const ssize_t n = ::recv(device_, into + got, count - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int device_ = -1;
  int proxy_ = -1;
};

// A Home budget as the service sizes it, and one device's stack lease in it.
class DeviceBudget {
 public:
  DeviceBudget() : budget_(home_budget::testing::service_budget(16 * home_budget::testing::GIB)) {
    auto reserved = budget_.try_reserve_stack(1280);
    EXPECT_TRUE(reserved);
    auto built = std::move(*reserved).into_builder();
    EXPECT_TRUE(built);
    lease_ = built->resources;
  }
  const home_budget::GatewayResourceBudget& budget() const { return budget_; }
  const std::shared_ptr<const home_budget::StackResourceLease>& lease() const { return lease_; }
  // Nothing of the DNS-over-TCP kinds is held any more.
  bool dns_idle() const {
    const auto usage = budget_.usage();
    return usage.dns_stream_queries == 0 && usage.dns_observers == 0 &&
           lease_->usage() == home_budget::LeaseUsage{};
  }

 private:
  home_budget::GatewayResourceBudget budget_;
  std::shared_ptr<const home_budget::StackResourceLease> lease_;
};

struct ProxyRun {
  VpnResult<void> result;
  platform::Duration took{};
};

inline std::string text_of(const VpnResult<void>& result) {
  return result ? "ok" : to_string(result.error());
}

struct ProxyOptions {
  bool passive_observation = false;
  PassiveObserverStart start_observer{};
  platform::runtime::CancellationToken cancellation{};
  bool virtual_time = false;
  // Runs beside the proxy, on the blocking pool, for a device that talks while it runs.
  std::function<void()> beside{};
};

// One run of the proxy over the pair's proxy end, to its end.
inline ProxyRun run_proxy(DevicePair& pair, UpstreamConfig upstream,
                          std::shared_ptr<const DnsAuthorization> authorization, const DeviceBudget& budget,
                          ProxyOptions options = {}) {
  namespace rt = platform::runtime;
  const int fd = pair.take_proxy_end();
  auto body = [&]() -> rt::Task<ProxyRun> {
    const platform::Instant start = rt::now();
    ProxyRun run;
    auto adopted = rt::AsyncFd::adopt(fd);
    if (!adopted) {
      run.result = std::unexpected(VpnError::io(adopted.error()));
      co_return run;
    }
    SocketStream socket(std::make_shared<rt::AsyncFd>(std::move(*adopted)));
    BufferedStream stream(socket, FRAME_READ_BUFFER);
    std::optional<rt::JoinHandle<void>> beside;
    if (options.beside) beside.emplace(rt::spawn_blocking(options.beside));
    auto proxying = proxy_frames(stream, std::move(upstream), authorization, budget.budget(), budget.lease(),
                                 options.cancellation, options.passive_observation, options.start_observer);
    run.result = co_await std::move(proxying);
    run.took = rt::now() - start;
    if (beside) (void)co_await std::move(*beside);
    co_return run;
  };
  if (options.virtual_time) return test_support::run_on_virtual_clock(body);
  return test_support::run_current_thread(body);
}

// Runs `body` inside a task of a current-thread runtime (what reads the runtime's clock
// must), where ASSERT_* still works.
inline void in_runtime(const std::function<void()>& body) {
  test_support::run_current_thread([&]() -> platform::runtime::Task<void> {
    body();
    co_return;
  });
}

inline std::shared_ptr<FakeAuthorization> live_authorization() {
  return std::make_shared<FakeAuthorization>(platform::Instant::max());
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::testing

namespace mesh_vpn::userspace_gateway::home_dns::tcp::testing {

// A passive observer that keeps what it is shown.
class RecordingObserver final : public PassiveObserver {
 public:
  bool is_cancelled() const override { return cancelled_; }
  void observe_queries(platform::ByteView bytes) override {
    std::lock_guard guard(lock_);
    queries_.insert(queries_.end(), bytes.begin(), bytes.end());
  }
  void observe_responses(platform::ByteView bytes) override {
    std::lock_guard guard(lock_);
    responses_.insert(responses_.end(), bytes.begin(), bytes.end());
  }
  void report_failed(const DnsCorrelationKey& key, const home::HomeDnsObservedResult& result) override {
    std::lock_guard guard(lock_);
    failures_.emplace_back(key, result);
  }
  platform::runtime::Task<void> stop() override {
    ++stops_;
    co_return;
  }

  void cancel() { cancelled_ = true; }
  // The streams as a DNS-over-TCP client and its server would see them.
  WireBytes query_stream() const {
    std::lock_guard guard(lock_);
    return queries_;
  }
  WireBytes response_stream() const {
    std::lock_guard guard(lock_);
    return responses_;
  }
  std::vector<std::pair<DnsCorrelationKey, home::HomeDnsObservedResult>> failures() const {
    std::lock_guard guard(lock_);
    return failures_;
  }
  int stops() const { return stops_; }

 private:
  mutable std::mutex lock_;
  std::atomic<bool> cancelled_ = false;
  std::atomic<int> stops_ = 0;
  WireBytes queries_;
  WireBytes responses_;
  std::vector<std::pair<DnsCorrelationKey, home::HomeDnsObservedResult>> failures_;
};

inline std::string result_text(const home::HomeDnsObservedResult& result) {
  std::string out = result.response_code ? "code " + std::to_string(*result.response_code) : "no code";
  out += result.failed ? ", failed" : ", answered";
  if (result.failure) out += ", kind " + std::to_string(*result.failure);
  return out;
}

inline std::vector<std::string> finished_observations(const FakeAuthorization& authorization) {
  std::lock_guard guard(authorization.observations().lock);
  std::vector<std::string> out;
  for (const auto& result : authorization.observations().finished) out.push_back(result_text(result));
  return out;
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::testing
