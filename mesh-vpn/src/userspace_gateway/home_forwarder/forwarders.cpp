/*
 * Keeps one running network stack per Home session in a map under `lock_` and moves packets
 * between those stacks and their callers. A forwarder is prepared (checked, built, spawned,
 * registered), then committed, and later retired or swept up by shutdown. Inbound packets go
 * through `send` into the sink of the session's own stack, while every stack emits into one shared
 * queue that `receive` reads. Lookups go by session id and are then confirmed with
 * `same_authorization`, because an id alone does not show that the registered forwarder belongs to
 * the caller. No mutex is held across a suspension: entries are copied or moved out under the lock
 * and awaited afterwards.
 */
#include "userspace_gateway/home_forwarder/forwarders.hpp"

#include <utility>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "userspace_gateway/home_forwarder/stack.hpp"
#include "userspace_gateway/home_forwarder/tcp.hpp"
#include "userspace_gateway/home_mdns/scope.hpp"
#include "userspace_gateway/host_descriptors.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {

namespace forwarders_detail {

namespace rt = platform::runtime;

// The variant index of an arrangement matches the policy kind's value.
bool same_dns_kind(const home::EffectiveHomeDns& dns, home::HomeDnsPolicyKind kind) {
  return dns.kind.index() == static_cast<std::size_t>(kind);
}

// Waits for the supervisor; its join failure as State "Home forwarder join failed: {}".
rt::Task<VpnResult<void>> join_forwarder(std::optional<rt::JoinHandle<void>> task) {
  // An empty handle means there is no supervisor left to wait for, which counts as success.
  if (!task) co_return VpnResult<void>();
  auto joined = co_await std::move(*task);
  if (!joined) co_return std::unexpected(VpnError::state("Home forwarder join failed: " + rt::to_string(joined.error())));
  co_return VpnResult<void>();
}

// Exchanging under the lock hands the handle to one caller at most; a later caller gets nullopt,
// and the destructor then finds nothing to abort.
std::optional<rt::JoinHandle<void>> take_task(LeaseForwarder& forwarder) {
  const std::lock_guard hold(forwarder.task_lock);
  return std::exchange(forwarder.task, std::nullopt);
}

// The permit lives in the coroutine frame until the send has finished, so concurrent writers enter
// the sink one at a time. Taking the shared pointer by value keeps the semaphore and the sink
// alive while suspended, even if the forwarder is removed from the registry meanwhile.
rt::Task<VpnResult<void>> write_packet(std::shared_ptr<LeaseForwarder> forwarder, std::vector<std::uint8_t> packet) {
  auto acquiring = forwarder->ingress.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(VpnError::state("Home stack ingress failed: " + std::string(rt::to_string(permit.error()))));
  auto sending = forwarder->sink.send(std::move(packet));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(VpnError::state("Home stack ingress failed: " + netstack_brastack::to_string(sent.error())));
  co_return VpnResult<void>();
}

}  // namespace forwarders_detail

namespace rt = platform::runtime;

LeaseForwarder::~LeaseForwarder() {
  cancel.cancel();
  const std::lock_guard hold(task_lock);
  if (task) task->abort();
}

HomeGatewayForwarders::HomeGatewayForwarders(std::uint16_t mtu, home_budget::GatewayResourceBudget budget,
                                             rt::CancellationToken cancel,
                                             home_setup::SharedHomeInventory* inventory,
                                             std::optional<host_descriptors::DescriptorGate> descriptors)
    : HomeGatewayForwarders(mtu, std::move(budget), std::move(cancel), inventory,
                            rt::mpsc::channel<LeaseEgress>(LEASE_EGRESS_QUEUE),
                            descriptors ? std::move(*descriptors) : host_descriptors::flow_descriptors()) {}

HomeGatewayForwarders::HomeGatewayForwarders(std::uint16_t mtu, home_budget::GatewayResourceBudget budget,
                                             rt::CancellationToken cancel,
                                             home_setup::SharedHomeInventory* inventory,
                                             EgressChannel channel,
                                             host_descriptors::DescriptorGate descriptors)
    : budget_(std::move(budget)),
      egress_(std::move(channel.first)),
      cancel_(std::move(cancel)),
      egress_receiver_(std::move(channel.second)),
      mtu_(mtu),
      inventory_(inventory),
      descriptors_(std::move(descriptors)) {}

VpnError HomeGatewayForwarders::forwarder_state_unavailable() {
  return VpnError::state("Home forwarder state is unavailable");
}

std::size_t HomeGatewayForwarders::size() const {
  const std::lock_guard hold(lock_);
  return forwarders_.size();
}

// Returns a counted reference, so the caller may go on using the forwarder after the lock is
// released and the entry erased; null when the session is unknown.
std::shared_ptr<LeaseForwarder> HomeGatewayForwarders::find(const home::HomeSessionId& session_id) const {
  const std::lock_guard hold(lock_);
  const auto entry = forwarders_.find(session_id);
  return entry == forwarders_.end() ? nullptr : entry->second;
}

rt::Task<VpnResult<PreparedLeaseForwarder>> HomeGatewayForwarders::prepare(ForwarderLease input) {
  // The budget is asked before the lease is looked at, so a refused reservation is reported ahead
  // of any fault in the input.
  auto reservation = budget_.try_reserve_stack(mtu_);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  const admission::ClientLeaseHandle& lease = input.lease;
  if (!lease || !lease->lease().home) co_return std::unexpected(VpnError::state("Home lease has no authorization"));
  const home_authorization::HomeAuthorizationHandle authorization = lease->lease().home->authorization();
  const home::HomeSessionId session_id = authorization.admission().session_id;
  if (!input.dns) co_return std::unexpected(VpnError::state("Home lease has no host DNS policy"));
  if (!input.policy) co_return std::unexpected(VpnError::state("Home lease has no admitted policy"));
  // The policy given beside the lease must equal the one its authorization was admitted with, and
  // the resolver arrangement must be of the kind that policy names. Otherwise the stack would run
  // under terms other than the admitted ones.
  if (!(authorization.admission().policy == *input.policy) ||
      !forwarders_detail::same_dns_kind(*input.dns, input.policy->dns)) {
    co_return std::unexpected(VpnError::security("Home lease forwarding context is inconsistent"));
  }
  auto builder = std::move(*reservation).into_builder();
  if (!builder) co_return std::unexpected(std::move(builder.error()));
  // With the current network's DNS no mDNS scope is set up, so the host policy may be absent; any
  // other arrangement requires it. The scope is placed on the authorization before the supervisor
  // is spawned.
  if (!std::holds_alternative<home::CurrentNetworkDns>(input.dns->kind)) {
    if (!input.host_policy) co_return std::unexpected(VpnError::state("Home lease has no selected interface"));
    auto scope = std::make_shared<const home_mdns::HomeMdnsScope>(
        inventory_ ? home_mdns::HomeMdnsScope::prepare(*input.host_policy, *inventory_)
                   : home_mdns::HomeMdnsScope::prepare(*input.host_policy));
    auto initialized = authorization.initialize_mdns_scope(std::move(scope));
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  }
  auto built = std::move(builder->builder).build();
  if (!built) {
    co_return std::unexpected(
        VpnError::state("cannot create Home userspace IP stack: " + netstack_brastack::to_string(built.error())));
  }
  // These three parts are optional in the build result and are dereferenced further down, so each
  // is checked first, while no task has been started yet.
  if (!built->runner) co_return std::unexpected(VpnError::state("Home TCP/IP stack runner is unavailable"));
  if (!built->udp) co_return std::unexpected(VpnError::state("Home UDP forwarding is unavailable"));
  if (!built->listener) co_return std::unexpected(VpnError::state("Home TCP forwarding is unavailable"));
  // The two halves part ways: the sink stays in the forwarder for inbound writes, the stream goes
  // to the supervisor.
  auto [sink, stream] = std::move(built->stack).split();
  // A child token lets one lease be stopped alone, while cancelling the registry's token still
  // reaches every lease.
  const rt::CancellationToken token = cancel_.child_token();

  // The lease's host connections: no more than its stack may hold device connections.
  auto flows = std::make_shared<LeaseFlows>(builder->builder.socket_limit(),
                                            descriptors_.account(lease->lease().tunnel_ipv4), token,
                                            tcp::LOG_TARGET, lease->lease().tunnel_ipv4);
  LeaseContext context{authorization,
                       *input.dns,
                       budget_,
                       builder->resources,
                       token,
                       lease->lease().tunnel_ipv4,
                       lease->lease().tunnel_ipv6,
                       std::move(flows)};
  stack::LeaseStack parts{std::move(*built->runner), std::move(stream), std::move(*built->udp),
                          std::move(*built->listener)};
  // The supervisor is already running before the session is registered, so a failed registration
  // below has to stop it again.
  auto supervisor = rt::spawn(stack::run(std::move(parts), std::move(context), lease, egress_, mtu_));
  auto forwarder = std::make_shared<LeaseForwarder>(lease, authorization, token, builder->resources, std::move(sink));
  // The handle is stored before the forwarder becomes visible in the map, because `commit` treats
  // a missing handle as a stopped forwarder.
  forwarder->task.emplace(std::move(supervisor));

  bool inserted = false;
  {
    const std::lock_guard hold(lock_);
    // `emplace` leaves an existing entry untouched, so when a session is prepared a second time
    // the first forwarder keeps running and only the new one is taken down.
    inserted = forwarders_.emplace(session_id, forwarder).second;
  }
  if (!inserted) {
    // Cancel before joining, or the wait would be for a supervisor nobody told to stop. The join
    // result is dropped because the duplicate session is the error to report.
    forwarder->cancel.cancel();
    auto joining = forwarders_detail::join_forwarder(forwarders_detail::take_task(*forwarder));
    (void)co_await std::move(joining);
    co_return std::unexpected(VpnError::state("Home forwarder session was prepared twice"));
  }
  PreparedLeaseForwarder prepared{authorization, session_id};
  co_return prepared;
}

// Only checks and changes nothing. It takes `lock_` and then `task_lock`; code added here must not
// nest them the other way round, or the two could deadlock.
VpnResult<void> HomeGatewayForwarders::commit(const PreparedLeaseForwarder& prepared) {
  const std::lock_guard hold(lock_);
  const auto entry = forwarders_.find(prepared.session_id);
  if (entry == forwarders_.end()) return std::unexpected(VpnError::state("prepared Home forwarder is missing"));
  LeaseForwarder& forwarder = *entry->second;
  if (!forwarder.authorization.same_authorization(prepared.authorization)) {
    return std::unexpected(VpnError::security("prepared Home forwarder authorization changed"));
  }
  const std::lock_guard task_hold(forwarder.task_lock);
  // Catches a supervisor that ended by itself between `prepare` and `commit`, although its entry
  // is still in the map.
  if (!forwarder.task || forwarder.task->is_finished()) {
    return std::unexpected(VpnError::state("prepared Home forwarder stopped before commit"));
  }
  return VpnResult<void>();
}

rt::Task<VpnResult<void>> HomeGatewayForwarders::send(home_authorization::HomeAuthorizationHandle authorization,
                                                      std::vector<std::uint8_t> packet) {
  std::shared_ptr<LeaseForwarder> forwarder = find(authorization.admission().session_id);
  if (!forwarder) co_return std::unexpected(VpnError::security("Home forwarder is not current"));
  if (!forwarder->authorization.same_authorization(authorization)) {
    co_return std::unexpected(VpnError::security("Home packet authorization does not own its stack"));
  }
  auto writing = forwarders_detail::write_packet(std::move(forwarder), std::move(packet));
  // The whole write, including its wait for the ingress permit, runs under `wait_live`, so a
  // packet queued behind others is still bound to its authorization.
  auto live = authorization.wait_live(std::move(writing));
  co_return co_await std::move(live);
}

rt::Task<VpnResult<LeaseEgress>> HomeGatewayForwarders::receive() {
  for (;;) {
    std::optional<LeaseEgress> item;
    {
      // The permit admits one reader to the receiver at a time. The inner block ends before the
      // packet is checked, so another caller can already wait for the next one.
      auto acquiring = egress_receiver_lock_.acquire();
      auto permit = co_await std::move(acquiring);
      if (!permit) co_return std::unexpected(forwarder_state_unavailable());
      auto cancelled = cancel_.cancelled();
      auto next = egress_receiver_.recv();
      auto first = co_await rt::select_in_order(std::move(cancelled), std::move(next));
      // Index 0 is the cancellation and index 1 the queue, following the argument order above.
      if (first.index() == 0) co_return std::unexpected(VpnError::state("Home forwarder was cancelled"));
      auto& received = std::get<1>(first);
      if (!received) co_return std::unexpected(VpnError::state("Home egress queue closed"));
      item = std::move(received);
    }
    // Skipping a packet destroys `item` along with its credit, so the lease's allowance is
    // returned for dropped packets too.
    if (item->authorization.is_cancelled()) continue;
    const std::shared_ptr<LeaseForwarder> current = find(item->authorization.admission().session_id);
    // A packet can outlast its forwarder in the queue. If session S is retired and prepared again
    // under a new authorization, an old packet finds the new forwarder by id, fails this
    // comparison and is dropped.
    if (current && current->authorization.same_authorization(item->authorization)) co_return std::move(*item);
  }
}

rt::Task<VpnResult<void>> HomeGatewayForwarders::retire(admission::ClientLeaseHandle lease) {
  if (!lease || !lease->lease().home) co_return std::unexpected(VpnError::state("Home lease has no session"));
  const home_authorization::HomeAuthorizationHandle authorization = lease->lease().home->authorization();
  std::shared_ptr<LeaseForwarder> removed;
  {
    const std::lock_guard hold(lock_);
    const auto entry = forwarders_.find(authorization.admission().session_id);
    if (entry != forwarders_.end()) {
      // On a mismatch the registered forwarder stays in place, and nothing is drained or
      // cancelled.
      if (!entry->second->authorization.same_authorization(authorization)) {
        co_return std::unexpected(VpnError::security("Home retirement authorization changed"));
      }
      removed = std::move(entry->second);
      forwarders_.erase(entry);
    }
  }
  // The entry is already gone from the map, so new sends are refused while this waits. The stack
  // is cancelled only after the drain has completed.
  auto draining = authorization.drain();
  co_await std::move(draining);
  if (!removed) co_return VpnResult<void>();
  removed->cancel.cancel();
  auto joining = forwarders_detail::join_forwarder(forwarders_detail::take_task(*removed));
  co_return co_await std::move(joining);
}

rt::Task<VpnResult<void>> HomeGatewayForwarders::shutdown() {
  std::vector<std::shared_ptr<LeaseForwarder>> all;
  {
    const std::lock_guard hold(lock_);
    // Moving leaves null pointers in the map; clearing it under the same lock keeps `find` from
    // ever returning one of them.
    for (auto& [session, forwarder] : forwarders_) all.push_back(std::move(forwarder));
    forwarders_.clear();
  }
  // All forwarders are told to stop before any is awaited, so they wind down side by side. If
  // three need 2 seconds each, the loop below takes about 2 seconds rather than 6.
  for (const auto& forwarder : all) {
    forwarder->authorization.cancel();
    forwarder->cancel.cancel();
  }
  VpnResult<void> first_failure;
  for (auto& forwarder : all) {
    auto draining = forwarder->authorization.drain();
    co_await std::move(draining);
    auto joining = forwarders_detail::join_forwarder(forwarders_detail::take_task(*forwarder));
    auto joined = co_await std::move(joining);
    // The default value is success, so only the first failure is stored. If the second and third
    // joins fail, the second's error is returned, yet the third has still been awaited.
    if (!joined && first_failure) first_failure = std::move(joined);
    // Drops this reference right after the join instead of holding every stack until the loop
    // ends.
    forwarder.reset();
  }
  co_return first_failure;
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
