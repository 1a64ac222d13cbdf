#include "quic_impair/impairment_proxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/net/sockaddr.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"

namespace quic_impair {

namespace impairment_proxy_detail {

// One client: its upstream socket toward the target and the datagrams held on the way there.
struct Flow {
  SocketAddress client;
  std::optional<IpAddress> local_ip;  // where the client first sent to: answers leave from there
  std::shared_ptr<veltra::AsyncUdpSocket> upstream;
  DelayLine toward_target;
  std::uint64_t binding = 0;  // the proxy's rebind count when the upstream socket was made
  // The flow's two tasks, stopped when its port closes.
  std::vector<platform::runtime::AbortHandle> tasks;

  Flow(SocketAddress client, std::optional<IpAddress> local_ip, std::shared_ptr<veltra::AsyncUdpSocket> upstream,
       std::uint64_t binding)
      : client(client), local_ip(local_ip), upstream(upstream), toward_target(upstream), binding(binding) {}
};

// Room for one receive call: a coalesced message may hold many datagrams.
std::vector<std::uint8_t> receive_buffer(const veltra::AsyncUdpSocket& socket) {
  return std::vector<std::uint8_t>(65536 * socket.max_receive_segments());
}

// A UDP socket bound to `ip` and `port`, on the runtime, with a receive buffer of
// `buffer_bytes` unless 0.
std::expected<std::shared_ptr<veltra::AsyncUdpSocket>, std::error_code> bind_socket(const IpAddress& ip,
                                                                                  std::uint16_t port,
                                                                                  int buffer_bytes) {
  const platform::net::NativeSocketAddr native = platform::net::to_native(SocketAddress{ip, port});
  const int fd = ::socket(native.family(), SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (buffer_bytes > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  if (::bind(fd, native.get(), native.length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return veltra::AsyncRuntimeAdapter().wrap_udp_socket(fd);
}

// The unspecified address of the family of `ip`: an upstream socket binds to it.
IpAddress any_like(const IpAddress& ip) { return ip.is_v4() ? IpAddress::v4({0, 0, 0, 0}) : IpAddress::v6({}); }

// Calls `each` for every datagram of a received message.
template <class Each>
void for_each_datagram(std::span<const std::uint8_t> buffer, const veltra::udp::RecvMeta& meta, Each each) {
  const auto bytes = buffer.first(std::min(meta.len, buffer.size()));
  const std::size_t stride = meta.stride == 0 ? bytes.size() : meta.stride;
  for (std::size_t at = 0; at < bytes.size(); at += stride) each(bytes.subspan(at, std::min(stride, bytes.size() - at)));
}

// The next message into `slot`; none once the socket is of no more use. Other receive
// errors (an ICMP error the kernel reports, say) leave the path running.
platform::runtime::Task<std::optional<veltra::udp::RecvMeta>> next_message(veltra::AsyncUdpSocket& socket,
                                                                          platform::MutableByteView slot) {
  veltra::udp::RecvMeta meta;
  for (;;) {
    const auto got = co_await socket.poll_recv(std::span(&slot, 1), std::span(&meta, 1));
    if (got) co_return meta;
    const std::error_code error = got.error();
    if (error == std::errc::bad_file_descriptor || error == std::errc::not_a_socket ||
        error == std::errc::invalid_argument) {
      co_return std::nullopt;
    }
  }
}

}  // namespace impairment_proxy_detail

struct ImpairmentProxy::State {
  using Flow = impairment_proxy_detail::Flow;

  ProxyConfig config;
  std::shared_ptr<veltra::AsyncUdpSocket> front;
  SocketAddress local;
  DelayLine toward_client_line;
  std::mutex mutex;
  quic_sim::Link toward_target;
  quic_sim::Link toward_client;
  std::map<std::string, std::shared_ptr<Flow>> flows;  // by client address text
  std::uint64_t refused_clients = 0;
  std::uint64_t binding = 0;  // rebind() calls so far
  OldPort old_port = OldPort::Closed;
  std::uint64_t rebound_flows = 0;

  State(const ProxyConfig& config, std::shared_ptr<veltra::AsyncUdpSocket> front, SocketAddress local)
      : config(config),
        front(front),
        local(local),
        toward_client_line(front),
        toward_target(config.toward_target, quic_sim::derive_seed(config.seed, 0)),
        toward_client(config.toward_client, quic_sim::derive_seed(config.seed, 1)) {}

  // Offers one datagram to a path and holds what passes it in `line` until it arrives.
  void forward(quic_sim::Link& path, DelayLine& line, HeldDatagram datagram) {
    const Instant now = platform::runtime::now();
    quic_sim::Passage passage;
    {
      std::lock_guard lock(mutex);
      passage = path.offer(now, datagram.bytes.size(), datagram.ecn);
      // Counted as delivered once it passed the path: the line sends it when it is due.
      if (passage.fate == quic_sim::Fate::Delivered) {
        for (int copy = passage.duplicated ? 2 : 1; copy > 0; --copy) path.count_arrival(datagram.bytes.size());
      }
    }
    if (passage.fate != quic_sim::Fate::Delivered) return;
    datagram.ecn = passage.ecn;
    if (passage.duplicated) line.push(passage.arrival, datagram);
    line.push(passage.arrival, std::move(datagram));
  }

  // The flow of an existing client, or none.
  std::shared_ptr<Flow> find(const std::string& key) {
    std::lock_guard lock(mutex);
    const auto it = flows.find(key);
    return it == flows.end() ? nullptr : it->second;
  }

  // Whether a rebind() came after the flow's upstream socket was made.
  bool outdated(const Flow& flow) {
    std::lock_guard lock(mutex);
    return flow.binding != binding;
  }

  std::uint64_t current_binding() {
    std::lock_guard lock(mutex);
    return binding;
  }

  // Puts `flow` in the place of `old`, whose port closes unless rebind() said otherwise.
  void replace(const std::string& key, const std::shared_ptr<Flow>& old, std::shared_ptr<Flow> flow) {
    bool close = false;
    {
      std::lock_guard lock(mutex);
      flows[key] = std::move(flow);
      ++rebound_flows;
      close = old_port == OldPort::Closed;
    }
    // The socket closes once its tasks are gone.
    if (close) {
      for (const auto& task : old->tasks) task.abort();
    }
  }

  // Room for one more client; counts the refusal when there is none.
  bool admit() {
    std::lock_guard lock(mutex);
    if (flows.size() < config.max_clients) return true;
    ++refused_clients;
    return false;
  }

  void add(const std::string& key, std::shared_ptr<Flow> flow) {
    std::lock_guard lock(mutex);
    flows.emplace(key, std::move(flow));
  }

  static platform::runtime::Task<void> pump(std::shared_ptr<State> state) { co_await state->toward_client_line.run(); }
  static platform::runtime::Task<void> pump_flow(std::shared_ptr<Flow> flow) { co_await flow->toward_target.run(); }

  // The target's answers to one client, back through the client's path.
  static platform::runtime::Task<void> carry_back(std::shared_ptr<State> state, std::shared_ptr<Flow> flow) {
    std::vector<std::uint8_t> buffer = impairment_proxy_detail::receive_buffer(*flow->upstream);
    while (const auto meta = co_await impairment_proxy_detail::next_message(*flow->upstream, buffer)) {
      impairment_proxy_detail::for_each_datagram(buffer, *meta, [&](std::span<const std::uint8_t> bytes) {
        state->forward(state->toward_client, state->toward_client_line,
                       HeldDatagram{flow->client, meta->ecn, {bytes.begin(), bytes.end()}, flow->local_ip});
      });
    }
  }

  // Clients' datagrams toward the target; a new client gets its flow and the flow's tasks.
  static platform::runtime::Task<void> serve(std::shared_ptr<State> state) {
    platform::runtime::JoinSet<void> tasks;  // dropped with serve(): every task of the proxy stops
    tasks.spawn(pump(state));
    std::vector<std::uint8_t> buffer = impairment_proxy_detail::receive_buffer(*state->front);
    while (const auto meta = co_await impairment_proxy_detail::next_message(*state->front, buffer)) {
      const std::string key = veltra_proto::to_string(meta->addr);
      std::shared_ptr<Flow> flow = state->find(key);
      const std::shared_ptr<Flow> old = flow && state->outdated(*flow) ? flow : nullptr;
      if (!flow || old) {
        if (!old && !state->admit()) continue;
        auto upstream = impairment_proxy_detail::bind_socket(impairment_proxy_detail::any_like(state->config.target.ip), 0,
                                                                  state->config.socket_buffer_bytes);
        if (!upstream) continue;
        flow = std::make_shared<Flow>(meta->addr, meta->dst_ip, *upstream, state->current_binding());
        flow->tasks.push_back(tasks.spawn(pump_flow(flow)));
        flow->tasks.push_back(tasks.spawn(carry_back(state, flow)));
        if (old) {
          state->replace(key, old, flow);
        } else {
          state->add(key, flow);
        }
      }
      impairment_proxy_detail::for_each_datagram(buffer, *meta, [&](std::span<const std::uint8_t> bytes) {
        state->forward(state->toward_target, flow->toward_target,
                       HeldDatagram{state->config.target, meta->ecn, {bytes.begin(), bytes.end()}, std::nullopt});
      });
    }
  }
};

std::expected<ImpairmentProxy, std::error_code> ImpairmentProxy::bind(const ProxyConfig& config) {
  auto front = impairment_proxy_detail::bind_socket(config.listen.ip, config.listen.port, config.socket_buffer_bytes);
  if (!front) return std::unexpected(front.error());
  auto local = (*front)->local_addr();
  if (!local) return std::unexpected(local.error());
  return ImpairmentProxy(std::make_shared<State>(config, *front, *local));
}

SocketAddress ImpairmentProxy::local_addr() const { return state_->local; }

platform::runtime::Task<void> ImpairmentProxy::run() const { return State::serve(state_); }

ProxyStats ImpairmentProxy::stats() const {
  std::lock_guard lock(state_->mutex);
  return ProxyStats{state_->toward_target.stats(), state_->toward_client.stats(), state_->flows.size(),
                    state_->refused_clients, state_->rebound_flows};
}

void ImpairmentProxy::set_paths(const quic_sim::LinkConfig& toward_target,
                                const quic_sim::LinkConfig& toward_client) const {
  std::lock_guard lock(state_->mutex);
  state_->toward_target.config() = toward_target;
  state_->toward_client.config() = toward_client;
}

void ImpairmentProxy::rebind(OldPort old_port) const {
  std::lock_guard lock(state_->mutex);
  ++state_->binding;
  state_->old_port = old_port;
}

std::vector<std::uint16_t> ImpairmentProxy::upstream_ports() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint16_t> ports;
  for (const auto& [key, flow] : state_->flows) {
    if (auto local = flow->upstream->local_addr()) ports.push_back(local->port);
  }
  return ports;
}

}  // namespace quic_impair
