#pragma once
// One impairment proxy of the benchmark on a thread of its own, pinned to the proxies'
// processors, so that its CPU is its own and it never competes with the tunnel it carries.
// Its path changes between tests without a new flow, so the tunnels keep their sessions.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paths.hpp"
#include "settings.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "quic_impair/impairment_proxy.hpp"
#include "quic_impair/path_split.hpp"

namespace main_road_bench {

// Room for the bursts of a tunnel at full speed: what the proxy drops is only its path's.
constexpr int PROXY_SOCKET_BUFFER_BYTES = 8 << 20;

class PathProxy {
 public:
  // Listens on `listen_ip` (a free port) in the network namespace `netns_fd` and forwards to
  // `target` ("ip:port") as one of `hops` hops of the path. The proxy passes everything until
  // set_path().
  PathProxy(std::string name, int netns_fd, const std::string& listen_ip, const std::string& target, unsigned hops,
            const std::vector<int>& cpus, std::uint64_t seed)
      : name_(std::move(name)), hops_(hops) {
    const auto to = platform::net::parse_socket_addr_padded_port(target);
    const auto at = platform::net::parse_socket_addr_padded_port(listen_ip + ":0");
    if (!to || !at) give_up("proxy " + name_ + ": bad address " + target);
    std::promise<std::optional<quic_impair::ImpairmentProxy>> bound;
    auto binding = bound.get_future();
    thread_ = std::thread([this, config = quic_impair::ProxyConfig{.listen = *at, .target = *to, .seed = seed,
                                                                     .max_clients = 64,
                                                                     .socket_buffer_bytes = PROXY_SOCKET_BUFFER_BYTES},
                           &bound, cpus, netns_fd] {
      if (::setns(netns_fd, CLONE_NEWNET) != 0) {
        bound.set_value(std::nullopt);
        return;
      }
      const cpu_set_t set = cpu_set_of(cpus);
      ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
      ::pthread_setname_np(::pthread_self(), ("impair-" + name_).substr(0, 15).c_str());
      auto runtime = platform::runtime::Runtime::current_thread();
      runtime.block_on([](quic_impair::ProxyConfig config, std::promise<std::optional<quic_impair::ImpairmentProxy>>& bound,
                          platform::runtime::CancellationToken stop) -> platform::runtime::Task<void> {
        auto proxy = quic_impair::ImpairmentProxy::bind(config);
        if (!proxy) {
          bound.set_value(std::nullopt);
          co_return;
        }
        bound.set_value(*proxy);
        co_await platform::runtime::select(proxy->run(), stop.cancelled());
      }(config, bound, stop_));
    });
    proxy_ = binding.get();
    if (!proxy_) give_up("proxy " + name_ + " cannot listen on " + listen_ip);
  }
  ~PathProxy() {
    stop_.cancel();
    thread_.join();
  }
  PathProxy(const PathProxy&) = delete;
  PathProxy& operator=(const PathProxy&) = delete;

  const std::string& name() const { return name_; }
  std::string address() const { return veltra_proto::to_string(proxy_->local_addr()); }
  void set_path(const PathSpec& path) const {
    const quic_sim::LinkConfig hop = quic_impair::hop_of(path.one_way(), hops_);
    proxy_->set_paths(hop, hop);
  }
  quic_impair::ProxyStats stats() const { return proxy_->stats(); }
  double cpu_seconds() const {
    clockid_t clock{};
    timespec used{};
    if (::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &used) != 0) {
      return 0;
    }
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
  }

 private:
  std::string name_;
  unsigned hops_;
  platform::runtime::CancellationToken stop_;
  std::thread thread_;
  std::optional<quic_impair::ImpairmentProxy> proxy_;
};

}  // namespace main_road_bench
