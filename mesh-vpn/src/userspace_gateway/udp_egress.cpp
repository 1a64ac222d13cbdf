/*
 * Carries datagrams from the stack to host sockets and the replies back. One loop reads datagrams,
 * checks the device's lease and either spawns a one-off task for a query to the virtual resolver
 * or feeds a session keyed by source and destination. The loop makes the claims on places, but the
 * tasks wait for them, so a device short of places does not stall the rest. Replies from the tasks
 * meet in one channel that a single writer drains into the stack. Ended sessions report through a
 * second channel, which leaves the session table to the loop alone.
 */
#include "userspace_gateway/udp_egress.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/dns/upstream.hpp"
#include "userspace_gateway/egress_filter.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/sockets.hpp"

namespace mesh_vpn::userspace_gateway {

namespace udp_egress_detail {

namespace rt = platform::runtime;
using platform::net::IpAddr;
using platform::net::IpNet;
using platform::net::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";
// Lines a device can cause at will (a datagram to a closed port ends its session with a
// receive error, for one) are limited per lease.
constexpr std::uint16_t DNS_PORT = 53;
constexpr IpAddr RESOLVER_V4 = IpAddr::v4(10, 77, 0, 1);
constexpr IpAddr RESOLVER_V6 = IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1});

constexpr std::array<IpNet, 7> LOCAL_V4 = {
    IpNet(IpAddr::v4(10, 0, 0, 0), 8),      IpNet(IpAddr::v4(127, 0, 0, 0), 8),
    IpNet(IpAddr::v4(172, 16, 0, 0), 12),   IpNet(IpAddr::v4(192, 168, 0, 0), 16),
    IpNet(IpAddr::v4(169, 254, 0, 0), 16),  IpNet(IpAddr::v4(224, 0, 0, 0), 4),
    IpNet(IpAddr::v4(255, 255, 255, 255), 32),
};
// The IPv6 counterparts: loopback, multicast, link-local and unique local addresses. The 7-bit
// prefix of fc00 covers addresses starting with fd as well.
constexpr std::array<IpNet, 4> LOCAL_V6 = {
    IpNet(IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1}), 128),
    IpNet(IpAddr::v6_groups({0xff00, 0, 0, 0, 0, 0, 0, 0}), 8),
    IpNet(IpAddr::v6_groups({0xfe80, 0, 0, 0, 0, 0, 0, 0}), 10),
    IpNet(IpAddr::v6_groups({0xfc00, 0, 0, 0, 0, 0, 0, 0}), 7),
};

// A reply on its way to the device: the payload, the address it comes from (the flow's
// destination) and the device's address.
struct Response {
  Bytes payload;
  SocketAddr source;
  SocketAddr destination;
};
// Carries the generation that the table gave out when it opened the session, so that a late report
// can be told from a newer session of the same flow.
struct SessionClosed {
  UdpFlow flow;
  std::uint64_t generation = 0;
};

std::string error_text(const std::error_code& error) { return error.message(); }

// A session's reply on its way to the writer, unless the gateway ends first.
rt::Task<VpnResult<void>> deliver(rt::mpsc::Sender<Response> responses, rt::CancellationToken token,
                                  Response reply) {
  // A full response queue makes this wait, which slows the session down instead of losing the
  // reply; the token is there to end that wait.
  auto delivering = responses.send(std::move(reply));
  auto delivered = co_await rt::run_until_cancelled(token, std::move(delivering));
  // The outer value is missing when the token fired, the inner one fails when the writer has gone.
  // The session gets the same error for both.
  if (!delivered || !*delivered) co_return std::unexpected(VpnError::state("UDP responses closed"));
  co_return VpnResult<void>();
}

// One flow's session: its places (waited for while other devices hold them), its connected
// host socket, then the session until cancellation, 60 s without a datagram either way, the
// device queue closing, a place asked back, a socket error or the response channel closing.
// Always ends by reporting itself closed.
rt::Task<void> run_udp_session(std::vector<fair_share::Claim> claims, rt::mpsc::Receiver<Bytes> queue,
                               rt::mpsc::Sender<Response> responses, rt::mpsc::Sender<SessionClosed> closed,
                               rt::CancellationToken token, UdpFlow flow, std::uint64_t generation,
                               std::shared_ptr<EgressLease> lease) {
  // The reference stays valid because the lease pointer is a parameter and so lives in this
  // coroutine's frame until the end.
  LeaseFlows& flows = *lease->flows;
  auto taking = udp_sessions::take_places(std::move(claims), token);
  auto places = co_await std::move(taking);
  if (places) {
    // The socket is opened only once the places are held, as one of them is the claim on the
    // descriptor it uses.
    auto connected = connect_udp(flow.destination);
    if (!connected) {
      VLOG_LIMITED_BY(flows.lines.connect, platform::log::Level::Warn, LOG_TARGET, "UDP egress connection failed",
                      {"error", error_text(connected.error())});
    } else {
      udp_sessions::Path path{
          .cancel = token,
          .revoked = {},
          .guard = {},
          .to_device = [responses, token, flow](Bytes payload) {
            // The flow's ends are swapped: for a flow from A to B the device must see the reply
            // come from B to A, or its own socket would not match it. The captures are copies, so
            // the callback does not refer back to this frame.
            return deliver(responses, token, Response{std::move(payload), flow.destination, flow.source});
          },
          .buffer_bytes = UDP_SESSION_BUFFER,
      };
      auto running = udp_sessions::run(std::move(*connected), std::move(queue), std::move(*places), std::move(path));
      const udp_sessions::Ended ended = co_await std::move(running);
      // Only socket errors are worth a line; idle sessions, recalled places and cancellation end
      // quietly.
      if (ended.end == udp_sessions::End::SendFailed) {
        VLOG_LIMITED_BY(flows.lines.ended, platform::log::Level::Warn, LOG_TARGET, "UDP egress send failed",
                        {"error", error_text(ended.error)});
      } else if (ended.end == udp_sessions::End::ReceiveFailed) {
        VLOG_LIMITED_BY(flows.lines.ended, platform::log::Level::Warn, LOG_TARGET, "UDP egress receive failed",
                        {"error", error_text(ended.error)});
      }
    }
  }
  // Reached on all paths, including when no places were granted or the connection failed. The loop
  // has put the flow in its table before this task starts, so without a report the entry would
  // stay behind and later datagrams would be queued for a session that no longer reads.
  SessionClosed report{flow, generation};
  auto reporting = closed.send(std::move(report));
  (void)co_await std::move(reporting);
}

// Hands every reply to the stack's write half, until cancellation, the response channel
// closing or a write failure.
rt::Task<void> run_writer(netstack_brastack::udp::WriteHalf write, rt::mpsc::Receiver<Response> responses,
                          rt::CancellationToken token) {
  for (;;) {
    auto cancelled = token.cancelled();
    auto next = responses.recv();
    auto event = co_await rt::select(std::move(cancelled), std::move(next));
    if (event.index() == 0) co_return;
    auto& item = std::get<1>(event);
    if (!item) co_return;
    // Sending takes two steps: wait until the write half has room, then hand over the datagram.
    // The wait can last, so it is tied to the token.
    auto room = write.ready();
    auto ready = co_await rt::run_until_cancelled(token, std::move(room));
    if (!ready) co_return;
    // Starts with the outcome of the wait: if the stack reported an error there, start_send is
    // skipped and that error is the one logged.
    std::expected<void, netstack_brastack::IoError> written = *ready;
    if (written) written = write.start_send(item->payload, item->source, item->destination);
    if (!written) {
      VLOG_ERROR(LOG_TARGET, "UDP response injection failed", {"error", to_string(written.error())});
      // Leaving destroys the receiver, after which deliver fails and running sessions learn that
      // replies can no longer go out.
      co_return;
    }
  }
}

// Copied into the task of a query, so the task has its own channel handle and shares ownership of
// the rest.
struct DnsQueryContext {
  std::shared_ptr<const std::vector<IpAddr>> servers;
  // Read when a query is resolved, so a change takes effect from the next query on. A null pointer
  // counts as no IPv6 egress.
  std::shared_ptr<const std::atomic<bool>> ipv6_egress;
  rt::mpsc::Sender<Response> responses;
  std::shared_ptr<admission::GatewayAdmission> admission;
  rt::CancellationToken token;
  std::uint16_t mtu = 1500;
  // Optional: when it is empty, the local step is skipped and resolution starts with the AAAA
  // check.
  LocalDnsResolver local_dns;
};

// Tries the local resolver, then the empty AAAA reply, then the upstream servers, and gives
// nothing when none of them answers. The arguments are references held across suspensions, so the
// caller must keep them alive until the task ends, as run_dns_query does in its own frame.
rt::Task<std::optional<Bytes>> resolve_dns_query(const DnsQueryContext& context, const Bytes& query,
                                                 LeaseFlows& lease) {
  const bool ipv6_egress = context.ipv6_egress && context.ipv6_egress->load();
  bool upstream_only = false;
  if (context.local_dns) {
    auto resolving = context.local_dns(query, context.mtu);
    LocalDnsResolution local = co_await std::move(resolving);
    switch (local.outcome) {
      case LocalDnsOutcome::Answer:
        co_return std::move(local.answer);
      case LocalDnsOutcome::Failed:
        VLOG_LIMITED_BY(lease.lines.ended, platform::log::Level::Debug, LOG_TARGET,
                        "mDNS resolution failed; using configured DNS", {"error", local.error});
        // A failed local lookup also switches off the empty AAAA reply below, so even an AAAA
        // query without IPv6 egress goes upstream. NotLocal and NotFound leave that reply in
        // force.
        upstream_only = true;
        break;
      case LocalDnsOutcome::NotLocal:
      case LocalDnsOutcome::NotFound:
        break;
    }
  }
  // Without IPv6 egress an IPv6 address would be of no use to the device; an empty answer lets it
  // turn to IPv4 at once. Queries for which the helper returns nothing carry on upstream.
  if (!upstream_only && !ipv6_egress) {
    if (auto empty = dns::empty_aaaa_response(query)) co_return empty;
  }
  auto racing = query_dns_upstreams(context.servers, query, context.mtu, context.token);
  co_return co_await std::move(racing);
}

// One query to the virtual resolver: its places (a DNS query and the descriptors of its
// upstream sockets, waited for while other devices hold them), then the answer, unless a place
// is asked back first.
rt::Task<void> run_dns_query(std::vector<fair_share::Claim> claims, DnsQueryContext context, UdpFlow flow,
                             Bytes query, std::shared_ptr<EgressLease> egress) {
  auto taking = udp_sessions::take_places(std::move(claims), context.token);
  auto places = co_await std::move(taking);
  // No reply is sent in this case; to the device it looks like a lost datagram.
  if (!places) co_return;
  // Watches the places while the query runs. They stay in this frame until it ends, so they are
  // still held while the answer is being delivered.
  auto recalled = udp_sessions::any_recalled(*places);
  auto resolving = resolve_dns_query(context, query, *egress->flows);
  auto first = co_await rt::select_in_order(std::move(recalled), std::move(resolving));
  // A place was asked back: the query is given up without an answer, which lets its claims go.
  if (first.index() == 0) co_return;
  std::optional<Bytes>& answer = std::get<1>(first);
  if (!answer) co_return;
  // The device may have lost its lease while the query was out.
  const admission::ClientLeaseHandle lease = co_await context.admission->by_ip_for_forwarding(flow.source.ip, true);
  if (!lease) co_return;
  // The reply has to come from the resolver address the device asked, not from the upstream server
  // that supplied the answer.
  Response reply{std::move(*answer), flow.destination, flow.source};
  auto delivering = context.responses.send(std::move(reply));
  (void)co_await rt::run_until_cancelled(context.token, std::move(delivering));
}

}  // namespace udp_egress_detail

// Port and address must both match. Another port on the resolver's address is treated like an
// ordinary destination and stays subject to the egress filter. The TCP side uses the same test.
bool virtual_resolver_destination(const platform::net::SocketAddr& destination) noexcept {
  return destination.port == udp_egress_detail::DNS_PORT &&
         (destination.ip == udp_egress_detail::RESOLVER_V4 || destination.ip == udp_egress_detail::RESOLVER_V6);
}

bool udp_internet_destination(const platform::net::SocketAddr& destination) noexcept {
  if (virtual_resolver_destination(destination)) return true;
  const auto local = [&](const auto& ranges) {
    for (const auto& range : ranges) {
      if (range.contains(destination.ip)) return true;
    }
    return false;
  };
  return destination.ip.is_v4() ? !local(udp_egress_detail::LOCAL_V4) : !local(udp_egress_detail::LOCAL_V6);
}

platform::runtime::Task<void> forward_udp(netstack_brastack::udp::UdpSocket socket, UdpEgressOptions options) {
  namespace rt = platform::runtime;
  using namespace udp_egress_detail;
  auto response_channel = rt::mpsc::channel<Response>(UDP_RESPONSE_QUEUE);
  // Kept for the whole loop and copied into the tasks, so the response channel stays open even
  // while no session is running.
  const rt::mpsc::Sender<Response> response_sender = std::move(response_channel.first);
  // The socket is split here: the writer task takes the write half, while the loop below keeps
  // reading from the other.
  auto writer = rt::spawn(run_writer(std::move(socket.write), std::move(response_channel.second), options.cancellation));
  auto closed_channel = rt::mpsc::channel<SessionClosed>(UDP_CLOSED_QUEUE);
  const rt::mpsc::Sender<SessionClosed> closed_sender = std::move(closed_channel.first);
  rt::mpsc::Receiver<SessionClosed> closed_receiver = std::move(closed_channel.second);
  // Touched only by this coroutine, which is why sessions send a message when they end instead of
  // removing themselves.
  udp_sessions::Table sessions;
  const DnsQueryContext dns_context{options.dns_servers, options.ipv6_egress, response_sender, options.admission,
                                    options.cancellation, options.mtu, options.local_dns};
  // The upstream race opens one socket per server.
  const std::size_t query_sockets = std::max<std::size_t>(1, options.dns_servers ? options.dns_servers->size() : 0);
  std::shared_ptr<EgressLeases> leases = options.leases;
  if (!leases) {
    leases = std::make_shared<EgressLeases>(host_descriptors::flow_descriptors(), EgressPlaces{},
                                            options.cancellation);
  }

  for (;;) {
    auto cancelled = options.cancellation.cancelled();
    auto closing = closed_receiver.recv();
    auto reading = socket.read.next();
    auto event = co_await rt::select(std::move(cancelled), std::move(closing), std::move(reading));
    if (event.index() == 0) break;
    if (event.index() == 1) {
      const auto& report = std::get<1>(event);
      // The generation goes along so that the removal concerns the session that reported and not a
      // successor for the same flow.
      if (report) sessions.remove(report->flow, report->generation);
      continue;
    }
    auto& datagram = std::get<2>(event);
    if (!datagram) break;  // the stack's UDP is gone
    const UdpFlow flow{datagram->source, datagram->destination};
    const bool dns_query = virtual_resolver_destination(flow.destination);
    const bool internet = udp_internet_destination(flow.destination);
    const admission::ClientLeaseHandle lease =
        co_await options.admission->by_ip_for_forwarding(flow.source.ip, internet);
    // Dropped without a line, since the log limiters belong to a lease and there is none here.
    if (!lease) continue;
    const std::shared_ptr<EgressLease> egress = leases->of(lease);
    LeaseFlows& flows = *egress->flows;
    // Never the host's own loopback or the VPN's own addresses (other than the resolver).
    if (!dns_query && egress_destination_refused(flow.destination.ip)) {
      VLOG_LIMITED_BY(flows.lines.refused, platform::log::Level::Debug, LOG_TARGET, "UDP egress destination refused",
                      {"destination", platform::net::to_string(flow.destination)});
      continue;
    }

    // Queries bypass the session table: two from the same source port become two separate tasks
    // and may be answered in either order.
    if (dns_query) {
      auto permit = fair_share::Claim::make(egress->dns_queries);
      if (!permit) {
        VLOG_LIMITED_BY(flows.lines.capacity, platform::log::Level::Warn, LOG_TARGET, "DNS query capacity reached");
        continue;
      }
      // One claim for as many descriptors as there are servers: 3 servers need 3, and a missing or
      // empty list still claims 1.
      auto descriptors = fair_share::Claim::make(flows.descriptors, query_sockets);
      // Leaving here also destroys the query permit claimed just above, so a half-successful claim
      // does not linger.
      if (!descriptors) continue;
      std::vector<fair_share::Claim> claims;
      claims.push_back(std::move(*permit));
      claims.push_back(std::move(*descriptors));
      (void)rt::spawn(run_dns_query(std::move(claims), dns_context, flow, std::move(datagram->payload), egress));
      continue;
    }

    // Offers the datagram to a running session first. Only Missing goes on to open a new one, and
    // it relies on the payload still being intact, because the same payload is moved into the new
    // session's queue below.
    switch (sessions.queue(flow, datagram->payload)) {
      case udp_sessions::Table::Queued::Taken:
      case udp_sessions::Table::Queued::Behind:
        continue;
      case udp_sessions::Table::Queued::Dropped:
        VLOG_LIMITED_BY(flows.lines.queue, platform::log::Level::Debug, LOG_TARGET, "UDP session queue full",
                        {"source", platform::net::to_string(flow.source)},
                        {"destination", platform::net::to_string(flow.destination)});
        continue;
      case udp_sessions::Table::Queued::Missing:
        break;
    }
    // Both claims are made before the table entry exists, so a refused flow leaves nothing to
    // clean up and its next datagram simply tries again.
    auto place = fair_share::Claim::make(egress->udp_sessions, 1, fair_share::Hold::Session);
    if (!place) {
      VLOG_LIMITED_BY(flows.lines.capacity, platform::log::Level::Warn, LOG_TARGET, "UDP session capacity reached");
      continue;
    }
    // A session uses a single connected socket, hence one descriptor. It comes from the same
    // per-device share that DNS queries draw on.
    auto descriptor = fair_share::Claim::make(flows.descriptors, 1, fair_share::Hold::Session);
    if (!descriptor) continue;
    std::vector<fair_share::Claim> claims;
    claims.push_back(std::move(*place));
    claims.push_back(std::move(*descriptor));
    // Opens the entry with the first datagram already queued. Datagrams that follow while the task
    // still waits for its places find this entry and do not start a second session.
    auto opened = sessions.open(flow, std::move(datagram->payload));
    (void)rt::spawn(run_udp_session(std::move(claims), std::move(opened.queue), response_sender, closed_sender,
                                    options.cancellation, flow, opened.generation, egress));
  }
  // Dropping the table closes every device queue, so every session ends.
}

}  // namespace mesh_vpn::userspace_gateway
