/*
 * Sorts each datagram the device sends into a DNS query task, a session's queue or a refusal, and
 * brings replies back into the stack. forward runs a single Dispatcher, whose session table is
 * touched by its loop alone and so needs no lock; the tasks share only the stack's write half,
 * which has one. A session task gets its datagrams through a queue and ends with a UdpCompletion,
 * which the loop reaps to clear the table entry. Shutdown has a fixed order: clear the table,
 * cancel the token, then join the tasks.
 */
#include "userspace_gateway/home_forwarder/udp.hpp"

#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "userspace_gateway/sockets.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::udp {

namespace udp_flow_detail {

namespace rt = platform::runtime;
using platform::net::SocketAddr;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::home_forwarder::udp";
// A multicast DNS query asks on an IPv4 and an IPv6 socket at once.
constexpr std::size_t MDNS_QUERY_SOCKETS = 2;

// The device's share of the budget's UDP flows, whose sessions give way as at every other limit;
// its refusal is the dispatcher's own line.
constexpr fair_share::GateOptions UDP_SHARE_GATE{
    .replaced_line =
        "device holds its share of Home UDP flows; its session that is not a live two-way exchange ends for its new one",
};

// The gate is built for this lease alone and sized to its UDP flow limit, so the account counts
// this lease's sessions and not those of other devices.
fair_share::Account udp_share(const LeaseContext& context) {
  return fair_share::Gate(static_cast<std::size_t>(context.budget.udp_flows_per_lease()), UDP_SHARE_GATE)
      .account(context.ipv4);
}

rt::Task<VpnResult<void>> write_locked(std::shared_ptr<SharedWriteHalf> write, Payload payload, SocketAddr source,
                                       SocketAddr destination) {
  // Many tasks write through the one write half. Holding the lock over both steps keeps another
  // task from using up the room between ready and start_send; the permit is kept until this
  // coroutine ends.
  auto acquiring = write->lock.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(VpnError::state("Home UDP stack send failed: " + std::string(rt::to_string(permit.error()))));
  auto room = write->write.ready();
  auto ready = co_await std::move(room);
  // The result of the send reuses ready, so a failure of either step leaves through the same
  // return.
  if (ready) ready = write->write.start_send(payload, source, destination);
  if (!ready) co_return std::unexpected(VpnError::state("Home UDP stack send failed: " + netstack_brastack::to_string(ready.error())));
  co_return VpnResult<void>();
}

// Lives in forward's frame and refers to forward's context, so it must not outlive that call.
// Spawned tasks are given copies or shared pointers instead of a reference to the dispatcher.
// Sessions and tasks belong together: each entry opened in the table has one task, whose
// completion removes it again.
struct Dispatcher {
  LeaseContext& context;
  std::shared_ptr<SharedWriteHalf> write;
  // Counts sessions only. Host descriptors are counted separately, in the account held by
  // context.flows, which DNS queries draw on too.
  fair_share::Account share;
  udp_sessions::Table sessions;
  rt::JoinSet<UdpCompletion> tasks;

  // Starts a task for one query once policy, size, budget and descriptors allow it, in that order.
  // A query that fails a check is dropped with no reply to the device, and whatever was reserved
  // before the failed check is released on return.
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
    // A question about a local address claims two descriptors, another query one. The claim moves
    // into the task together with the budget permit, so both last as long as the query does.
    auto descriptors = fair_share::Claim::make(context.flows->descriptors, local ? MDNS_QUERY_SOCKETS : 1);
    if (!descriptors) return;
    tasks.spawn(run_dns(std::move(*permit), std::move(*descriptors), std::move(datagram), context.dns,
                        context.authorization, write, context.cancel));
  }

  // True when the flow's session has half its queue or more still to send.
  bool session_traffic(netstack_brastack::udp::Datagram datagram) {
    // Source and destination together name a session, so one device port talking to two hosts has
    // two sessions with separate queues and sockets.
    const UdpFlow flow{datagram.source, datagram.destination};
    // The payload has to survive a Missing answer untouched, because it then becomes the first
    // datagram of the new session below.
    switch (sessions.queue(flow, datagram.payload)) {
      case udp_sessions::Table::Queued::Taken:
        return false;
      // The datagram was queued in this case too; true only asks the loop to yield so that the
      // session can catch up.
      case udp_sessions::Table::Queued::Behind:
        return true;
      case udp_sessions::Table::Queued::Dropped:
        VLOG_LIMITED_BY(context.flows->lines.queue, platform::log::Level::Debug, LOG_TARGET,
                        "Home UDP session queue full", {"source", platform::net::to_string(flow.source)},
                        {"destination", platform::net::to_string(flow.destination)});
        return false;
      case udp_sessions::Table::Queued::Missing:
        break;
    }
    start_session(flow, std::move(datagram.payload));
    return false;
  }

  void refused(const VpnError& error) {
    VLOG_LIMITED_BY(context.flows->lines.refused, platform::log::Level::Warn, LOG_TARGET, "Home UDP flow refused",
                    {"error", to_string(error)});
  }

  void start_session(const UdpFlow& flow, Payload first) {
    // At its share, the device's own session that is not a live two-way exchange gives way, once
    // the new one has its reservation and every place it needs, and holds its reservation until
    // it has ended.
    const bool full = share.held() >= context.budget.udp_flows_per_lease();
    // full is read before this claim, since the claim may change what the share holds. With a
    // limit of 8, the eighth session sees 7 held and reserves as an ordinary flow. The ninth sees
    // 8 and reserves as one that replaces another, because the outgoing session keeps its
    // reservation until it has ended.
    auto place = fair_share::Claim::make(share, 1, fair_share::Hold::Session);
    if (!place) {
      refused(home_budget::lease_udp_share_exhausted());
      return;
    }
    const auto kind = full ? home_budget::ResourceKind::udp_flow_given_way(*context.resources)
                           : home_budget::ResourceKind::udp_flow(*context.resources);
    auto permit = context.budget.try_reserve_flow(kind, home_budget::UDP_FLOW_RESERVATION_BYTES);
    if (!permit) {
      refused(permit.error());
      return;
    }
    // Claiming does not wait. The claims become places in run_session, which can await them, so a
    // session slow to give way does not hold up the dispatcher.
    auto descriptor = fair_share::Claim::make(context.flows->descriptors, 1, fair_share::Hold::Session);
    if (!descriptor) return;
    std::vector<fair_share::Claim> places;
    places.push_back(std::move(*place));
    places.push_back(std::move(*descriptor));
    // The table entry is made only after the steps that can refuse, so a refused flow leaves no
    // entry without a task behind it.
    auto opened = sessions.open(flow, std::move(first));
    tasks.spawn(run_session(std::move(places), std::move(*permit), flow, std::move(opened.queue),
                            context.authorization, write, context.cancel, opened.generation));
  }

  // True when the datagram went to a session that is falling behind.
  bool handle(netstack_brastack::udp::Datagram datagram) {
    // Foreign sources are turned away before they can cost a reservation, a table entry or a log
    // line.
    if (!context.is_own_address(datagram.source.ip)) return false;
    // On the gateway's IPv4 address, port 53 goes to the resolver and port 80, for example, is
    // refused with a log line; a destination matching neither test becomes session traffic.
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
    // DNS queries have no table entry, so a completion without a flow removes nothing. The
    // generation protects a successor: if a flow was reopened as generation 5 before the task of
    // generation 4 is reaped, the late completion must not remove the new entry.
    if (outcome->flow) sessions.remove(*outcome->flow, outcome->generation);
  }
};

}  // namespace udp_flow_detail

namespace rt = platform::runtime;

rt::Task<VpnResult<void>> write_to_device(std::shared_ptr<SharedWriteHalf> write,
                                          home_authorization::HomeAuthorizationHandle authorization, Payload payload,
                                          platform::net::SocketAddr source, platform::net::SocketAddr destination) {
  // The wait for the lock and for room in the stack runs under the authorization, so a reply stuck
  // behind other writers ends when the authorization does.
  auto writing = udp_flow_detail::write_locked(std::move(write), std::move(payload), source, destination);
  auto live = authorization.wait_live(std::move(writing));
  co_return co_await std::move(live);
}

rt::Task<UdpCompletion> run_session(std::vector<fair_share::Claim> claims, home_budget::FlowReservation permit,
                                    UdpFlow flow, rt::mpsc::Receiver<Payload> queue,
                                    home_authorization::HomeAuthorizationHandle authorization,
                                    std::shared_ptr<SharedWriteHalf> write, rt::CancellationToken cancel,
                                    std::uint64_t generation) {
  // This is where a new session waits for the one it replaces to let go of its place; the lease
  // token can end the wait.
  auto taking = udp_sessions::take_places(std::move(claims), cancel);
  auto places = co_await std::move(taking);
  // Every return from here on names the flow and its generation, even when no socket was opened,
  // because the dispatcher needs both to clear the table entry.
  if (!places) co_return UdpCompletion{flow, generation};
  auto connected = connect_udp(flow.destination);
  if (!connected) co_return UdpCompletion{flow, generation};
  // The callbacks hold copies of the authorization, the flow and the shared write half, so they do
  // not refer back to this frame.
  udp_sessions::Path path{
      .cancel = cancel,
      .revoked = authorization.record().cancellation(),
      .guard = [authorization](rt::Task<VpnResult<void>> task) { return authorization.wait_live(std::move(task)); },
      .to_device = [write, authorization, flow](Payload reply) {
        // The addresses are swapped for the way back: the device sees the reply come from the host
        // it wrote to, addressed to the port it sent from.
        return write_to_device(write, authorization, std::move(reply), flow.destination, flow.source);
      },
      .buffer_bytes = SESSION_BUFFER_BYTES,
  };
  // The places move into the session and the permit stays in this frame, so the budget is charged
  // until the session is over. How the session ended makes no difference to the dispatcher, so its
  // result is dropped.
  auto running = udp_sessions::run(std::move(*connected), std::move(queue), std::move(*places), std::move(path));
  (void)co_await std::move(running);
  (void)permit;
  co_return UdpCompletion{flow, generation};
}

rt::Task<void> forward(LeaseContext context, netstack_brastack::udp::UdpSocket socket) {
  using namespace udp_flow_detail;
  const rt::CancellationToken revoked = context.authorization.record().cancellation();
  netstack_brastack::udp::ReadHalf read = std::move(socket.read);
  udp_flow_detail::Dispatcher dispatcher{context, std::make_shared<SharedWriteHalf>(std::move(socket.write)),
                                         udp_share(context), {}, {}};
  for (;;) {
    auto cancelled = context.cancel.cancelled();
    auto authorization_cancelled = revoked.cancelled();
    auto ended = next_ended(dispatcher.tasks);
    auto reading = read.next();
    // Reaping comes before reading, so entries of ended sessions are cleared before the next
    // datagram is looked up and that datagram can open a fresh session.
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
  // The table goes first, and with it the dispatcher's hold on the session queues. The token must
  // be cancelled before the drain too, since after a revocation or the end of the socket it may
  // still be live and tasks waiting on it would keep the drain from finishing.
  dispatcher.sessions.clear();
  context.cancel.cancel();
  for (;;) {
    // These completions need no reaping, because the table is already empty.
    auto outcome = co_await dispatcher.tasks.join_next();
    if (!outcome) break;
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::udp
