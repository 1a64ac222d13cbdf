#include "userspace_gateway/home_forwarder/udp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/sockets.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::udp {

namespace udp_flow_detail {

namespace rt = platform::runtime;
using platform::net::SocketAddr;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::home_forwarder::udp";
// A multicast DNS query asks on an IPv4 and an IPv6 socket at once.
constexpr std::size_t MDNS_QUERY_SOCKETS = 2;

// Everything the device queue held when the session looked: a burst the dispatcher queued
// while the session waited goes to the host in one turn, not one wait per datagram.
struct ToHost {
  std::vector<Payload> payloads;
};
struct QueueClosed {};
struct FromHost {
  std::expected<std::size_t, std::error_code> received;
};
using UdpAction = std::variant<ToHost, QueueClosed, FromHost>;

rt::Task<UdpAction> next_from_device(rt::mpsc::Receiver<Payload>& queue) {
  std::vector<Payload> payloads;
  auto next = queue.recv_many(payloads, SESSION_QUEUE);
  if (co_await std::move(next) == 0) co_return UdpAction(QueueClosed{});
  co_return UdpAction(ToHost{std::move(payloads)});
}

rt::Task<UdpAction> next_from_host(rt::AsyncFd& socket, Payload& buffer) {
  const int fd = socket.fd();
  auto receiving = socket.io(rt::Interest::Readable, [fd, &buffer] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
  auto received = co_await std::move(receiving);
  co_return UdpAction(FromHost{std::move(received)});
}

// One wait of a session: cancellation and revocation first, then whichever of the device's
// queue and the host socket comes first, within the idle limit.
rt::Task<VpnResult<UdpAction>> session_wait(rt::mpsc::Receiver<Payload>& queue, rt::AsyncFd& socket, Payload& buffer,
                                            rt::CancellationToken cancel, rt::CancellationToken revoked,
                                            SocketAddr destination) {
  auto cancelled = cancel.cancelled();
  auto authorization_cancelled = revoked.cancelled();
  auto traffic = rt::timeout(SESSION_IDLE, rt::select(next_from_device(queue), next_from_host(socket, buffer)));
  auto first = co_await rt::select_in_order(std::move(cancelled), std::move(authorization_cancelled), std::move(traffic));
  if (first.index() == 0) co_return std::unexpected(VpnError::state("Home UDP flow was cancelled"));
  if (first.index() == 1) co_return std::unexpected(VpnError::security("Home UDP authorization was revoked"));
  auto& within = std::get<2>(first);
  if (!within) co_return std::unexpected(VpnError::connection_timeout(platform::net::to_string(destination)));
  auto& action = *within;
  if (action.index() == 0) co_return std::move(std::get<0>(action));
  co_return std::move(std::get<1>(action));
}

// As many of `payloads` from `first` on as one sendmmsg takes on the connected socket.
int send_some(int fd, const std::vector<Payload>& payloads, std::size_t first) {
  std::array<iovec, SESSION_QUEUE> parts{};
  std::array<mmsghdr, SESSION_QUEUE> messages{};
  const std::size_t count = std::min(payloads.size() - first, SESSION_QUEUE);
  for (std::size_t index = 0; index < count; ++index) {
    const Payload& payload = payloads[first + index];
    parts[index] = iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    messages[index].msg_hdr.msg_iov = &parts[index];
    messages[index].msg_hdr.msg_iovlen = 1;
  }
  return ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
}

// The payloads in order; the first failed send ends it with its error.
rt::Task<VpnResult<void>> send_to_host(rt::AsyncFd& socket, const std::vector<Payload>& payloads) {
  const int fd = socket.fd();
  for (std::size_t first = 0; first < payloads.size();) {
    auto sending =
        socket.io(rt::Interest::Writable, [fd, &payloads, first] { return send_some(fd, payloads, first); });
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(VpnError::io(sent.error()));
    first += *sent;
  }
  co_return VpnResult<void>();
}

rt::Task<VpnResult<void>> write_locked(std::shared_ptr<SharedWriteHalf> write, Payload payload, SocketAddr source,
                                       SocketAddr destination) {
  auto acquiring = write->lock.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(VpnError::state("Home UDP stack send failed: " + std::string(rt::to_string(permit.error()))));
  auto room = write->write.ready();
  auto ready = co_await std::move(room);
  if (ready) ready = write->write.start_send(payload, source, destination);
  if (!ready) co_return std::unexpected(VpnError::state("Home UDP stack send failed: " + netstack_brastack::to_string(ready.error())));
  co_return VpnResult<void>();
}

using SessionTable = std::unordered_map<UdpFlow, UdpSession, UdpFlowHash>;

// A session or a DNS query with the host descriptors its sockets take, given back when it ends.
rt::Task<UdpCompletion> holding_descriptor(host_descriptors::DescriptorPermit descriptor,
                                           rt::Task<UdpCompletion> session) {
  auto completion = co_await std::move(session);
  (void)descriptor;
  co_return completion;
}

struct Dispatcher {
  LeaseContext& context;
  std::shared_ptr<SharedWriteHalf> write;
  SessionTable sessions;
  std::uint64_t generation = 0;
  rt::JoinSet<UdpCompletion> tasks;

  void dns_query(netstack_brastack::udp::Datagram datagram) {
    const std::string source = platform::net::to_string(datagram.source);
    if (!virtual_dns_admitted(context.authorization, datagram.destination.ip)) {
      VLOG_LIMITED_BY(context.flows->lines.refused, platform::log::Level::Warn, LOG_TARGET,
                      "Home policy rejected virtual DNS", {"source", source},
                      {"destination", platform::net::to_string(datagram.destination)});
      return;
    }
    if (datagram.payload.size() > DNS_QUERY_BYTES_MAX) {
      VLOG_LIMITED_BY(context.flows->lines.refused, platform::log::Level::Warn, LOG_TARGET,
                      "Home DNS query exceeds the UDP DNS limit", {"source", source});
      return;
    }
    auto permit = context.budget.try_reserve_flow(home_budget::ResourceKind::dns_query(*context.resources),
                                                  home_budget::DNS_QUERY_RESERVATION_BYTES);
    if (!permit) {
      VLOG_LIMITED_BY(context.flows->lines.capacity, platform::log::Level::Warn, LOG_TARGET,
                      "Home DNS query capacity reached");
      return;
    }
    // The query's host sockets: one to a resolver at a time, or the two of a multicast query.
    const bool local = userspace_stack::dns_message::local_address_question(
                           platform::ByteView(datagram.payload.data(), datagram.payload.size()))
                           .has_value();
    auto descriptors = context.flows->descriptors.try_take(local ? MDNS_QUERY_SOCKETS : 1);
    if (!descriptors) return;
    tasks.spawn(holding_descriptor(std::move(*descriptors),
                                   run_dns(std::move(*permit), std::move(datagram), context.dns,
                                           context.authorization, write, context.cancel)));
  }

  // True when the flow's session has half its queue or more still to send.
  bool session_traffic(netstack_brastack::udp::Datagram datagram) {
    const UdpFlow flow{datagram.source, datagram.destination};
    if (const auto entry = sessions.find(flow); entry != sessions.end()) {
      const bool behind = entry->second.sender.capacity() <= SESSION_QUEUE / 2;
      if (!entry->second.sender.try_send(std::move(datagram.payload))) {
        VLOG_LIMITED_BY(context.flows->lines.queue, platform::log::Level::Debug, LOG_TARGET,
                        "Home UDP session queue full", {"source", platform::net::to_string(flow.source)},
                        {"destination", platform::net::to_string(flow.destination)});
      }
      return behind;
    }
    start_session(flow, std::move(datagram.payload));
    return false;
  }

  void start_session(const UdpFlow& flow, Payload first) {
    auto permit = context.budget.try_reserve_flow(home_budget::ResourceKind::udp_flow(*context.resources),
                                                  home_budget::UDP_FLOW_RESERVATION_BYTES);
    if (!permit) {
      VLOG_LIMITED_BY(context.flows->lines.refused, platform::log::Level::Warn, LOG_TARGET,
                      "Home UDP flow refused", {"error", to_string(permit.error())});
      return;
    }
    auto descriptor = context.flows->descriptors.try_take();
    if (!descriptor) return;
    auto connected = connect_udp(flow.destination);
    if (!connected) return;
    ++generation;
    auto queue = rt::mpsc::channel<Payload>(SESSION_QUEUE);
    (void)queue.first.try_send(std::move(first));
    sessions.insert_or_assign(flow, UdpSession{std::move(queue.first), generation});
    tasks.spawn(holding_descriptor(
        std::move(*descriptor),
        run_session(std::move(*connected), std::move(*permit), flow, std::move(queue.second),
                    context.authorization, write, context.cancel, generation)));
  }

  // True when the datagram went to a session that is falling behind.
  bool handle(netstack_brastack::udp::Datagram datagram) {
    if (!context.is_own_address(datagram.source.ip)) return false;
    if (is_virtual_resolver(datagram.destination)) {
      dns_query(std::move(datagram));
    } else if (is_gateway_host_port(datagram.destination)) {
      VLOG_LIMITED_BY(context.flows->lines.refused, platform::log::Level::Debug, LOG_TARGET,
                      "Home host access at the gateway tunnel address needs native host forwarding",
                      {"source", platform::net::to_string(datagram.source)},
                      {"destination", platform::net::to_string(datagram.destination)});
    } else {
      return session_traffic(std::move(datagram));
    }
    return false;
  }

  void reap(const std::expected<UdpCompletion, rt::JoinError>& outcome) {
    if (!outcome) {
      VLOG_DEBUG(LOG_TARGET, "Home UDP worker failed", {"error", rt::to_string(outcome.error())});
      return;
    }
    if (!outcome->flow) return;
    const auto entry = sessions.find(*outcome->flow);
    if (entry != sessions.end() && entry->second.generation == outcome->generation) sessions.erase(entry);
  }
};

}  // namespace udp_flow_detail

namespace rt = platform::runtime;

rt::Task<VpnResult<void>> write_to_device(std::shared_ptr<SharedWriteHalf> write,
                                          home_authorization::HomeAuthorizationHandle authorization, Payload payload,
                                          platform::net::SocketAddr source, platform::net::SocketAddr destination) {
  auto writing = udp_flow_detail::write_locked(std::move(write), std::move(payload), source, destination);
  auto live = authorization.wait_live(std::move(writing));
  co_return co_await std::move(live);
}

rt::Task<UdpCompletion> run_session(rt::AsyncFd socket, home_budget::FlowReservation permit, UdpFlow flow,
                                    rt::mpsc::Receiver<Payload> queue,
                                    home_authorization::HomeAuthorizationHandle authorization,
                                    std::shared_ptr<SharedWriteHalf> write, rt::CancellationToken cancel,
                                    std::uint64_t generation) {
  using namespace udp_flow_detail;
  const rt::CancellationToken revoked = authorization.record().cancellation();
  Payload buffer(SESSION_BUFFER_BYTES);
  for (;;) {
    auto waiting = session_wait(queue, socket, buffer, cancel, revoked, flow.destination);
    auto live = authorization.wait_live(std::move(waiting));
    auto action = co_await std::move(live);
    if (!action) break;
    if (auto* to_host = std::get_if<ToHost>(&*action)) {
      auto sending = send_to_host(socket, to_host->payloads);
      auto sent_live = authorization.wait_live(std::move(sending));
      auto sent = co_await std::move(sent_live);
      if (!sent) break;
      continue;
    }
    if (std::holds_alternative<QueueClosed>(*action)) break;
    const auto& received = std::get<FromHost>(*action).received;
    if (!received) break;  // the host reported an error (a refused port, for one)
    Payload reply(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*received));
    auto writing = write_to_device(write, authorization, std::move(reply), flow.destination, flow.source);
    auto written = co_await std::move(writing);
    if (!written) break;
  }
  (void)permit;
  co_return UdpCompletion{flow, generation};
}

rt::Task<void> forward(LeaseContext context, netstack_brastack::udp::UdpSocket socket) {
  using namespace udp_flow_detail;
  const rt::CancellationToken revoked = context.authorization.record().cancellation();
  netstack_brastack::udp::ReadHalf read = std::move(socket.read);
  udp_flow_detail::Dispatcher dispatcher{
      context, std::make_shared<SharedWriteHalf>(std::move(socket.write)), {}, 0, {}};
  for (;;) {
    auto cancelled = context.cancel.cancelled();
    auto authorization_cancelled = revoked.cancelled();
    auto ended = next_ended(dispatcher.tasks);
    auto reading = read.next();
    auto event = co_await rt::select_in_order(std::move(cancelled), std::move(authorization_cancelled),
                                              std::move(ended), std::move(reading));
    if (event.index() < 2) break;
    if (event.index() == 2) {
      const auto& outcome = std::get<2>(event);
      if (outcome) dispatcher.reap(*outcome);
      continue;
    }
    auto& datagram = std::get<3>(event);
    if (!datagram) break;
    // A session whose queue is half full gets the thread before the next datagram, so that
    // a burst read on one thread does not fill its queue before it ever runs. The dispatcher
    // never waits for room: a session that still falls behind loses datagrams.
    if (dispatcher.handle(std::move(*datagram))) co_await rt::yield_now();
  }
  dispatcher.sessions.clear();
  context.cancel.cancel();
  for (;;) {
    auto outcome = co_await dispatcher.tasks.join_next();
    if (!outcome) break;
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::udp
