#include "netstack_brastack/tcp/runner.hpp"

#include <algorithm>

#include "brastack/iface/interface.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "tcp/packet_input.hpp"
#include "tcp/service.hpp"

namespace netstack_brastack::tcp {

namespace runner_detail {

constexpr std::string_view LOG_TARGET = "netstack_brastack::tcp";

// The runner's body: both branches until one ends.
runner::BoxFuture run_stack(brastack::iface::Interface interface, device::VirtualDevice device,
                            device::DeviceInput device_input,
                            platform::runtime::mpsc::Receiver<device::Packet> tcp_inbound,
                            platform::runtime::mpsc::Sender<TcpStream> accept_sender,
                            platform::runtime::mpsc::Sender<device::Packet> outbound, std::size_t device_mtu,
                            std::size_t queue_capacity, RunnerConfig config) {
  namespace rt = platform::runtime;
  rt::Notify stream_notify;
  rt::Notify input_notify;
  auto [creation_sender, creation_receiver] = rt::mpsc::channel<TcpSocketCreation>(queue_capacity);
  rt::Semaphore lifetime(config.socket_limit);
  // A peer's delivery target may reach what its sockets' send buffers may grow to.
  const std::uint64_t socket_send = std::max(config.socket_send, config.socket_send_limit);
  const std::uint64_t socket_limit = config.socket_limit;
  packet_input::PacketInput input(std::move(config), stream_notify, input_notify, std::move(device_input),
                                  std::move(tcp_inbound), std::move(accept_sender),
                                  std::move(creation_sender), lifetime, std::move(outbound), device_mtu);
  ConnectionService service(std::move(interface), std::move(device), stream_notify, input_notify,
                            std::move(creation_receiver), socket_send, socket_limit);
  auto ended = co_await rt::select(input.run(), service.run());
  if (ended.index() == 1) co_return std::unexpected(std::move(std::get<1>(ended)));
  auto result = std::move(std::get<0>(ended));
  if (result) VLOG_TRACE(LOG_TARGET, "VirtDevice::poll thread exited");
  co_return result;
}

}  // namespace runner_detail

std::expected<std::pair<runner::BoxFuture, TcpListener>, IoError> create_listener(
    platform::runtime::mpsc::Receiver<device::Packet> tcp_inbound, std::size_t tcp_queue_capacity,
    platform::runtime::mpsc::Sender<device::Packet> outbound_sender, std::size_t device_mtu,
    RunnerConfig config) {
  using namespace brastack::wire;
  // The packet input answers SYNs with cookies straight into the outbound queue.
  auto cookie_outbound = outbound_sender;
  auto [device, device_input] =
      device::VirtualDevice::create(std::move(outbound_sender), tcp_queue_capacity, device_mtu);
  brastack::iface::Interface interface(device.capabilities(), platform::random_array<32>(),
                                       brastack::time::Instant{});
  interface.update_ip_addrs({ip::Cidr(ip::Ipv4Address::of(0, 0, 0, 1), 0), ip::Cidr(ip::IPV6_LOOPBACK, 0)});
  if (!interface.routes().add_default_ipv4_route(ip::Ipv4Address::of(0, 0, 0, 1)) ||
      !interface.routes().add_default_ipv6_route(ip::IPV6_LOOPBACK)) {
    return std::unexpected(IoError{IoErrorKind::AddrNotAvailable, "Route table full"});
  }
  interface.set_any_ip(true);
  interface.inner().buffer_growth.budget = config.buffer_growth_budget;
  auto [accept_sender, accept_receiver] = platform::runtime::mpsc::channel<TcpStream>(tcp_queue_capacity);
  auto runner = runner_detail::run_stack(std::move(interface), std::move(device), std::move(device_input),
                                         std::move(tcp_inbound), std::move(accept_sender),
                                         std::move(cookie_outbound), device_mtu, tcp_queue_capacity,
                                         std::move(config));
  return std::pair{std::move(runner), TcpListener(std::move(accept_receiver))};
}

}  // namespace netstack_brastack::tcp
