// Pipelined DNS over TCP, queries per second: a client through the connection proxy (the
// device's connection on loopback, the proxy's upstream connection to dnsmasq in the test
// home network) against the same client straight to dnsmasq, in alternating rounds of one
// run. dnsmasq serves the names from local records and keeps a TCP connection for up to 100
// answers, so each client connection carries one window of at most 100 pipelined queries
// and the client reconnects between windows, on both paths. Goal: at least 0.8x dnsmasq's
// rate (qps_ratio).

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../tests/home_dns/fake_authorization.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/home_lan.hpp"
#include "home_lan/scripted_tcp_resolver.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/paired_benchmark.hpp"
#include "userspace_gateway/home_budget.hpp"
#include "userspace_gateway/home_dns/framing.hpp"
#include "userspace_gateway/home_dns/tcp/proxy.hpp"

namespace dns_tcp_bench {

namespace rt = platform::runtime;
namespace home_dns = mesh_vpn::userspace_gateway::home_dns;
namespace home_budget = mesh_vpn::userspace_gateway::home_budget;
using home_lan::WireBytes;

// dnsmasq's answers on one TCP connection before it closes it.
constexpr std::uint16_t WINDOW = 100;
// Generous: a client read that waits this long has found a stall.
constexpr int STALL_SECONDS = 20;

[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "dns_tcp_bench: %s\n", why);
  std::abort();
}

// One window of queries, framed back to back: A and AAAA of the zone's names in turn.
WireBytes window_queries() {
  const char* names[] = {"nas.home.arpa", "media.home.arpa"};
  WireBytes out;
  for (std::uint16_t id = 1; id <= WINDOW; ++id) {
    const WireBytes frame =
        home_lan::framed(home_lan::wire_query(id, names[id % 2], (id / 2) % 2 == 0 ? 1 : 28));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// A client connection: writes the whole window at once, then reads until every query has
// its answer (in any order). False when an answer is missing, unanswered or not a success.
bool run_window(const platform::net::SocketAddr& to, const WireBytes& queries) {
  const auto native = platform::net::to_native(to);
  const int fd = ::socket(native.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval stall{STALL_SECONDS, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  bool ok = ::connect(fd, native.get(), native.length) == 0 &&
            ::send(fd, queries.data(), queries.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(queries.size());
  std::set<std::uint16_t> answered;
  std::vector<std::uint8_t> buffer;
  std::uint8_t chunk[16384];
  while (ok && answered.size() < WINDOW) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    buffer.insert(buffer.end(), chunk, chunk + n);
    std::size_t at = 0;
    while (buffer.size() - at >= 2) {
      const std::size_t length = (std::size_t{buffer[at]} << 8) | buffer[at + 1];
      if (buffer.size() - at - 2 < length) break;
      home_lan::WireHeader header;
      const std::span<const std::uint8_t> message(buffer.data() + at + 2, length);
      if (!home_lan::read_wire_header(message, header) || (header.flags & home_lan::WIRE_QR) == 0 ||
          (header.flags & 0x0f) != 0 || header.ancount == 0 || !answered.insert(header.id).second) {
        ok = false;
      }
      at += 2 + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }
  ::close(fd);
  return ok;
}

// The proxy on a runtime of its own: every connection accepted on its loopback port is one
// device connection, proxied to the home resolver under a live authorization, one device's
// budget lease and no passive observer.
class ProxyHost {
 public:
  explicit ProxyHost(platform::net::SocketAddr resolver) : resolver_(resolver) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto loopback = platform::net::to_native({platform::net::IpAddr::v4(127, 0, 0, 1), 0});
    socklen_t length = loopback.length;
    sockaddr_storage bound{};
    if (listener_ < 0 || ::bind(listener_, loopback.get(), loopback.length) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      give_up("cannot listen on loopback");
    }
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    auto budget = home_budget::GatewayResourceBudget::create(home_budget::SERVICE_GATEWAY_SLOTS,
                                                             home_budget::SERVICE_GATEWAY_FIXED_BYTES, 16ull << 30);
    if (!budget) give_up("no Home budget");
    budget_.emplace(std::move(*budget));
    auto reserved = budget_->try_reserve_stack(1280);
    if (!reserved) give_up("no stack reservation");
    auto built = std::move(*reserved).into_builder();
    if (!built) give_up("no stack lease");
    lease_ = built->resources;
    thread_ = std::thread([this] {
      auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
      runtime.block_on(serve());
    });
  }
  ~ProxyHost() {
    stop_.cancel();
    thread_.join();
  }

  platform::net::SocketAddr address() const { return {platform::net::IpAddr::v4(127, 0, 0, 1), port_}; }
  std::uint64_t failures() const { return failures_.load(); }

 private:
  rt::Task<void> proxy(int fd) {
    auto adopted = rt::AsyncFd::adopt(fd);
    if (!adopted) {
      ++failures_;
      co_return;
    }
    home_dns::SocketStream socket(std::make_shared<rt::AsyncFd>(std::move(*adopted)));
    home_dns::BufferedStream stream(socket, home_dns::FRAME_READ_BUFFER);
    auto proxying = home_dns::tcp::proxy_frames(stream, home_dns::tcp::UpstreamConfig{{resolver_}}, authorization_,
                                                *budget_, lease_, stop_.child_token(), false);
    const auto result = co_await std::move(proxying);
    if (!result && !stop_.is_cancelled()) {
      ++failures_;
      std::fprintf(stderr, "dns_tcp_bench: proxy: %s\n", mesh_vpn::to_string(result.error()).c_str());
    }
  }

  rt::Task<void> serve() {
    auto adopted = rt::AsyncFd::adopt(listener_);
    if (!adopted) give_up("cannot register the listener");
    rt::AsyncFd listener = std::move(*adopted);
    for (;;) {
      auto stopped = stop_.cancelled();
      auto accepting = listener.io(rt::Interest::Readable, [&] {
        return ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      });
      auto first = co_await rt::select_in_order(std::move(stopped), std::move(accepting));
      if (first.index() == 0) co_return;
      const auto& accepted = std::get<1>(first);
      if (!accepted) give_up("accept failed");
      const int fd = static_cast<int>(*accepted);
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      rt::spawn(proxy(fd)).detach();
    }
  }

  platform::net::SocketAddr resolver_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::optional<home_budget::GatewayResourceBudget> budget_;
  std::shared_ptr<const home_budget::StackResourceLease> lease_;
  const std::shared_ptr<const home_dns::DnsAuthorization> authorization_ =
      std::make_shared<home_dns::testing::FakeAuthorization>(platform::Instant::max());
  rt::CancellationToken stop_;
  std::atomic<std::uint64_t> failures_ = 0;
  std::thread thread_;
};

struct World {
  World() {
    if (!test_support::enter_private_network_namespace()) give_up("the benchmark needs network namespaces (run as root)");
    auto started = home_lan::HomeLan::start(
        home_lan::HomeLanOptions{.authoritative = false, .log_queries = false, .local_names = {}});
    if (!started) give_up(started.error().text.c_str());
    lan = std::move(*started);
    proxy = std::make_unique<ProxyHost>(lan->resolver_ipv4());
  }

  std::unique_ptr<home_lan::HomeLan> lan;
  std::unique_ptr<ProxyHost> proxy;
};

World& world() {
  static World instance;
  return instance;
}

void BM_DnsOverTcpPipelined(benchmark::State& state) {
  World& w = world();
  const WireBytes queries = window_queries();
  const auto through_proxy = w.proxy->address();
  const auto straight = w.lan->resolver_ipv4();
  std::uint64_t lost_windows = 0;
  const double ours_ns = test_support::run_paired(
      state, [&] { lost_windows += run_window(through_proxy, queries) ? 0 : 1; },
      [&] { lost_windows += run_window(straight, queries) ? 0 : 1; });
  // Per query, and as rates: the paired run times one window per call.
  const double baseline_ns = state.counters["baseline_ns"];
  state.counters.erase("allocs_per_op");  // the client's, not the proxy's
  state.counters["ours_qps"] = WINDOW / (ours_ns * 1e-9);
  state.counters["dnsmasq_qps"] = WINDOW / (baseline_ns * 1e-9);
  state.counters["qps_ratio"] = baseline_ns / ours_ns;
  if (lost_windows != 0 || w.proxy->failures() != 0) state.SkipWithError("a query went unanswered or failed");
}

BENCHMARK(BM_DnsOverTcpPipelined)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace dns_tcp_bench
