/*
 * Carries one lease's packets from the userspace stack to the shared egress channel and keeps the
 * lease's workers together as one unit. run splits the stack into its parts and gives each part to
 * a worker, and supervise owns those workers until the last one is joined. The lease token in the
 * context ties them together: the first end cancels it, and the others leave their waits because
 * of it. The egress worker also watches the authorization's own token, and each packet it sends
 * travels with the authorization and a permit that counts it as outstanding.
 */
#include "userspace_gateway/home_forwarder/stack.hpp"

#include <optional>
#include <utility>

#include "packet/ip_packet.hpp"
#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "userspace_gateway/home_forwarder/tcp.hpp"
#include "userspace_gateway/home_forwarder/udp.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::stack {

namespace stack_detail {

namespace rt = platform::runtime;
constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::home_forwarder::stack";

// The forwarding loop, from the stack's first item on.
rt::Task<VpnResult<void>> forward_packets(netstack_brastack::stack::StackStream& stream,
                                          std::optional<netstack_brastack::stack::Packet> item,
                                          home_authorization::HomeAuthorizationHandle authorization,
                                          rt::mpsc::Sender<LeaseEgress> egress, platform::net::IpAddr ipv4,
                                          platform::net::IpAddr ipv6, std::uint16_t mtu) {
  // A slot is taken from the send until whoever receives the LeaseEgress gives the permit up, so
  // LEASE_OUTSTANDING_PACKETS bounds what this lease has waiting downstream.
  const rt::Semaphore allowance(LEASE_OUTSTANDING_PACKETS);
  // The first packet left the stack while the allowance was still whole.
  auto first = allowance.try_acquire();
  rt::SemaphorePermit permit = first ? std::move(*first) : rt::SemaphorePermit{};
  for (;;) {
    // The end of the stream counts as success, so the caller logs nothing, but the worker's return
    // still ends the lease's forwarder.
    if (!item) co_return VpnResult<void>();
    // The checks only skip the send. A packet that is too long, does not parse or is for a foreign
    // address is discarded when item is overwritten below, and the loop goes on.
    if (item->size() <= EGRESS_PACKET_MAX) {
      auto parsed = packet::IpPacket::parse(*item, mtu);
      if (parsed) {
        const platform::net::IpAddr destination = parsed->destination();
        const bool own = destination.is_v4() ? destination == ipv4 : destination == ipv6;
        if (own) {
          // Moving the permit out leaves it counting zero, which the check below reads as a packet
          // sent. The authorization is copied because later packets need it too.
          LeaseEgress out{std::move(*item), authorization, std::move(permit)};
          auto sending = egress.send(std::move(out));
          auto sent = co_await std::move(sending);
          if (!sent) co_return std::unexpected(VpnError::state("Home egress queue closed"));
        }
      }
    }
    // While the lease's packets fill their share of the outbound queue, the stack keeps the
    // next ones: its TCP then sees the road's pace instead of the queue's overflow. A packet
    // that was not sent leaves its permit to the next.
    if (permit.count() == 0) {
      auto acquiring = allowance.acquire();
      auto acquired = co_await std::move(acquiring);
      if (!acquired) co_return std::unexpected(VpnError::state("Home egress allowance closed"));
      permit = std::move(*acquired);
    }
    // The permit is in hand before the next packet is read; the other order would hold a packet
    // outside the stack during the wait.
    auto next = stream.next();
    item = co_await std::move(next);
  }
}

}  // namespace stack_detail

namespace rt = platform::runtime;

rt::Task<void> supervise(std::vector<rt::Task<void>> workers, rt::CancellationToken cancel) {
  rt::JoinSet<void> set;
  for (auto& worker : workers) set.spawn(std::move(worker));
  workers.clear();
  auto cancelled = cancel.cancelled();
  auto ended = set.join_next();
  auto first = co_await rt::select(std::move(cancelled), std::move(ended));
  if (first.index() == 1) {
    const auto& outcome = std::get<1>(first);
    // The outcome is an optional around an expected: empty means the set had no worker, and an
    // error inside means the worker did not return normally.
    if (outcome && !*outcome) {
      VLOG_ERROR(stack_detail::LOG_TARGET, "Home stack worker failed", {"error", rt::to_string(outcome->error())});
    }
  }
  // This must come before the drain. When a worker ended first, nothing else has told the others
  // to stop, and the loop below would wait for them.
  cancel.cancel();
  for (;;) {
    auto outcome = co_await set.join_next();
    if (!outcome) break;
  }
}

rt::Task<void> run_stack_runner(netstack_brastack::runner::BoxFuture runner, rt::CancellationToken cancel) {
  auto cancelled = cancel.cancelled();
  auto first = co_await rt::select(std::move(cancelled), std::move(runner));
  if (first.index() == 1) {
    const auto& result = std::get<1>(first);
    if (!result) {
      VLOG_ERROR(stack_detail::LOG_TARGET, "Home userspace stack stopped",
                 {"error", netstack_brastack::to_string(result.error())});
    }
  }
}

rt::Task<void> forward_stack_egress(netstack_brastack::stack::StackStream stream,
                                    home_authorization::HomeAuthorizationHandle authorization,
                                    rt::mpsc::Sender<LeaseEgress> egress, rt::CancellationToken cancel,
                                    platform::net::IpAddr ipv4, platform::net::IpAddr ipv6, std::uint16_t mtu) {
  const rt::CancellationToken revoked = authorization.record().cancellation();
  std::optional<netstack_brastack::stack::Packet> first_item;
  {
    auto cancelled = cancel.cancelled();
    auto authorization_cancelled = revoked.cancelled();
    auto next = stream.next();
    // Cancellation and revocation are listed before the stream, so a packet that is ready at the
    // same moment is not forwarded. If the stream ends here, first_item is empty and
    // forward_packets returns at once.
    auto first = co_await rt::select_in_order(std::move(cancelled), std::move(authorization_cancelled), std::move(next));
    if (first.index() != 2) co_return;
    first_item = std::move(std::get<2>(first));
  }
  // The loop borrows stream by reference, so stream has to stay in this frame until the loop is
  // finished or dropped.
  auto loop = stack_detail::forward_packets(stream, std::move(first_item), authorization, std::move(egress), ipv4,
                                            ipv6, mtu);
  auto live = authorization.wait_live(std::move(loop));
  auto cancelled = cancel.cancelled();
  auto outcome = co_await rt::select_in_order(std::move(cancelled), std::move(live));
  if (outcome.index() == 0) co_return;
  const auto& result = std::get<1>(outcome);
  // An authorization that needs readmission is an ordinary end for this task, as quiet as success;
  // other errors, such as a closed egress queue, are logged.
  if (result || result.error().kind() == VpnError::Kind::HomeReadmissionRequired) co_return;
  VLOG_ERROR(stack_detail::LOG_TARGET, "Home stack egress stopped", {"error", to_string(result.error())});
}

rt::Task<void> run(LeaseStack stack, LeaseContext context, admission::ClientLeaseHandle lease,
                   rt::mpsc::Sender<LeaseEgress> egress, std::uint16_t mtu) {
  std::vector<rt::Task<void>> workers;
  workers.push_back(run_stack_runner(std::move(stack.runner), context.cancel));
  workers.push_back(forward_stack_egress(std::move(stack.stream), context.authorization, std::move(egress),
                                         context.cancel, context.ipv4, context.ipv6, mtu));
  workers.push_back(udp::forward(context, std::move(stack.udp)));
  workers.push_back(tcp::forward(context, std::move(stack.listener)));
  // The lease and its resources stay held until every worker has ended.
  auto supervising = supervise(std::move(workers), context.cancel);
  // The lease is a coroutine parameter and lives in this frame past the await; the cast after it
  // only marks it as used.
  co_await std::move(supervising);
  (void)lease;
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::stack
