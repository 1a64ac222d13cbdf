#pragma once
// The UDP side of one lease's forwarder. One dispatcher reads every datagram the device sends
// into its lease stack: queries to the virtual resolver become DNS query tasks, every other
// datagram goes to the session of its (source, destination) pair, which owns one connected
// host socket and carries datagrams both ways until the flow falls idle. Every session and
// DNS query holds a reservation of the Home budget; every host-side wait runs under the
// lease's Home authorization. Answers reach the device through the stack's one write half,
// one datagram at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "netstack_brastack/udp.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/fair_share.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"
#include "userspace_gateway/home_forwarder/lease_context.hpp"
#include "userspace_gateway/udp_sessions.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::udp {

inline constexpr std::size_t DNS_QUERY_BYTES_MAX = 4'096;
inline constexpr std::size_t SESSION_QUEUE = udp_sessions::QUEUE;
inline constexpr std::size_t SESSION_BUFFER_BYTES = 65'575;
inline constexpr platform::Duration MDNS_QUERY_LIMIT = std::chrono::seconds(2);

using Payload = udp_sessions::Payload;

// The stack's write half, shared by every session and DNS query task of the lease.
struct SharedWriteHalf {
  explicit SharedWriteHalf(netstack_brastack::udp::WriteHalf half) : write(std::move(half)) {}
  platform::runtime::Semaphore lock{1};
  netstack_brastack::udp::WriteHalf write;
};

// What an ended task tells the dispatcher: the flow and generation of a session, nothing for
// a DNS query.
struct UdpCompletion {
  std::optional<UdpFlow> flow;
  std::uint64_t generation = 0;
};

// The dispatcher, until the lease or the authorization is cancelled or the read half ends;
// then it cancels the lease token and waits for every task it started.
platform::runtime::Task<void> forward(LeaseContext context, netstack_brastack::udp::UdpSocket socket);

// One session: its places (its place in the device's UDP flow share, then its host descriptor,
// waited for while other devices hold the share), its connected host socket, then the shared
// session path to its end (cancellation, revocation, 60 s idle, a place asked back, a failed
// send either way, a receive error from the host, or its queue closing).
platform::runtime::Task<UdpCompletion> run_session(std::vector<fair_share::Claim> places,
                                                   home_budget::FlowReservation permit,
                                                   UdpFlow flow, platform::runtime::mpsc::Receiver<Payload> queue,
                                                   home_authorization::HomeAuthorizationHandle authorization,
                                                   std::shared_ptr<SharedWriteHalf> write,
                                                   platform::runtime::CancellationToken cancel,
                                                   std::uint64_t generation);

// Writes one datagram towards the device under the write half's lock, while the authorization
// stays live; State "Home UDP stack send failed: {}".
platform::runtime::Task<VpnResult<void>> write_to_device(std::shared_ptr<SharedWriteHalf> write,
                                                         home_authorization::HomeAuthorizationHandle authorization,
                                                         Payload payload, platform::net::SocketAddr source,
                                                         platform::net::SocketAddr destination);

// A resolver's answer, no answer, or why there is none.
using DnsResolution = VpnResult<std::optional<Payload>>;

// One DNS query to the virtual resolver: the descriptors of its host sockets (waited for while
// other devices hold the share), then observed, resolved, and answered exactly once (a server
// failure when resolution fails and the query can carry one), unless a descriptor is asked
// back first.
platform::runtime::Task<UdpCompletion> run_dns(home_budget::FlowReservation permit, fair_share::Claim descriptors,
                                               netstack_brastack::udp::Datagram query, home::EffectiveHomeDns dns,
                                               home_authorization::HomeAuthorizationHandle authorization,
                                               std::shared_ptr<SharedWriteHalf> write,
                                               platform::runtime::CancellationToken cancel);

// Home mDNS for a ".local" address question, else by the arrangement. Everything given must
// outlive the task.
platform::runtime::Task<DnsResolution> resolve_dns(platform::ByteView query, const home::EffectiveHomeDns& dns,
                                                   const home_dns::DnsAuthorization& authorization,
                                                   platform::runtime::CancellationToken cancel);

// The resolvers one after another: the first answer, else the latest error, else no answer.
platform::runtime::Task<DnsResolution> query_fallback(const std::vector<platform::net::SocketAddr>& resolvers,
                                                      platform::ByteView query,
                                                      const home_dns::DnsAuthorization& authorization,
                                                      platform::runtime::CancellationToken cancel);

// The observation's outcome for a resolution, or none when the query is not to be finished.
std::optional<home::HomeDnsObservedResult> observed_outcome(platform::ByteView query, const DnsResolution& result);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::udp
