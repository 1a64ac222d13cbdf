/*
 * Checks that the home network matches the stored policy and that its resolver answers, before a
 * service run relies on either. The main path inspects the network, waits for approved networks
 * that are still pending, probes the resolver, then inspects once more and returns that last
 * snapshot with the transport found. The machine is reached through an interface whose system
 * implementation forwards to the shared inventory, the change watch and the real probe. Setup
 * errors are turned into review errors before they leave, while running out of time has its own
 * messages.
 */
#include "home_runtime/preflight/network.hpp"

#include <algorithm>

#include "home_setup/change_socket.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::home_runtime::preflight::network {

namespace rt = platform::runtime;
using home_setup::HomeNetworkSnapshot;
using SetupKind = home_setup::HomeSetupError::Kind;

namespace preflight_network_detail {

// Owns the watch, so the subscription's life is that of this object.
class KernelChanges final : public InterfaceChanges {
 public:
  explicit KernelChanges(home_setup::InterfaceChangeWatch watch) : watch_(std::move(watch)) {}
  rt::Task<std::expected<void, HomeSetupError>> changed() override {
    auto waiting = watch_.changed();
    co_return co_await std::move(waiting);
  }

 private:
  home_setup::InterfaceChangeWatch watch_;
};

// Keeps a bare pointer to the inventory, and both inspect and candidates go through it, so they
// work on the same shared state.
class SystemNetwork final : public PreflightNetwork {
 public:
  explicit SystemNetwork(home_setup::SharedHomeInventory& inventory) : inventory_(&inventory) {}

  rt::Task<std::expected<HomeNetworkSnapshot, HomeSetupError>> inspect() override {
    auto inspecting = home_setup::inspect_home_network_serialized(*inventory_);
    co_return co_await std::move(inspecting);
  }
  rt::Task<std::expected<home_setup::SharedCandidates, HomeSetupError>> candidates() override {
    auto reading = home_setup::current_home_interfaces(*inventory_);
    co_return co_await std::move(reading);
  }
  std::expected<std::unique_ptr<InterfaceChanges>, HomeSetupError> subscribe_changes() override {
    auto watch = home_setup::InterfaceChangeWatch::subscribe();
    if (!watch) return std::unexpected(std::move(watch.error()));
    return std::make_unique<KernelChanges>(std::move(*watch));
  }
  rt::Task<std::expected<home_setup::HomeResolverProbe, HomeSetupError>> probe(home::HostHomePolicy policy,
                                                                               platform::Duration time_limit) override {
    auto probing = home_setup::probe_policy_resolver(std::move(policy), time_limit);
    co_return co_await std::move(probing);
  }

 private:
  home_setup::SharedHomeInventory* inventory_;
};

bool ipv4_first_less(const platform::net::IpAddr& left, const platform::net::IpAddr& right) {
  if (left.is_v4() != right.is_v4()) return left.is_v4();
  return left < right;
}

// The snapshot's candidates against the policy; NetworksPending waits for the networks.
rt::Task<VpnResult<void>> revalidate_settling(const home::HostHomePolicy& policy, const HomeNetworkSnapshot& snapshot,
                                              telemetry::Telemetry& status, PreflightNetwork& network) {
  auto valid = home_setup::revalidate_home_policy(policy, snapshot.candidates);
  if (valid) co_return VpnResult<void>();
  // Only NetworksPending is worth waiting for; another mismatch would not be cured by a network
  // connecting, so it ends the check at once.
  if (valid.error().kind() != SetupKind::NetworksPending) co_return std::unexpected(review(valid.error()));
  auto waiting = await_settled_networks(policy, status, network);
  auto settled = co_await std::move(waiting);
  // This error already went through review or is the timeout message, so it is passed on without a
  // second wrapping.
  if (!settled) co_return settled;
  // The owner sees the checks resume; the network is looked at afresh, and still being
  // unsettled now is an error like any other.
  status.set_state(telemetry::StatusCode::Preparing, std::string(CHECKING_TEXT));
  // The snapshot passed in predates the wait and lacks the networks that have connected since, so
  // it cannot be used again.
  auto inspecting = network.inspect();
  auto fresh = co_await std::move(inspecting);
  if (!fresh) co_return std::unexpected(review(fresh.error()));
  if (auto valid_now = home_setup::revalidate_home_policy(policy, fresh->candidates); !valid_now) {
    co_return std::unexpected(review(valid_now.error()));
  }
  co_return VpnResult<void>();
}

}  // namespace preflight_network_detail

std::unique_ptr<PreflightNetwork> system_network(home_setup::SharedHomeInventory& inventory) {
  return std::make_unique<preflight_network_detail::SystemNetwork>(inventory);
}

VpnError review(const HomeSetupError& error) {
  return VpnError::config("Home network needs review: " + home_setup::to_string(error));
}

std::vector<platform::net::IpAddr> host_fallback_resolvers(const home::HostHomePolicy& policy,
                                                           const HomeNetworkSnapshot& snapshot) {
  std::vector<platform::net::IpAddr> addresses;
  for (const auto& suggestion : snapshot.resolvers) {
    if (!suggestion.loopback) addresses.push_back(suggestion.address.ip);
  }
  addresses.push_back(policy.strict_resolver.ip);
  std::sort(addresses.begin(), addresses.end(), preflight_network_detail::ipv4_first_less);
  // std::unique removes only neighbouring duplicates, so it depends on the sort just above.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// The policy, status and network are held by reference across suspensions, so the caller must keep
// them alive until the task finishes.
rt::Task<VpnResult<void>> await_settled_networks(const home::HostHomePolicy& policy, telemetry::Telemetry& status,
                                                 PreflightNetwork& network) {
  status.set_state(telemetry::StatusCode::Preparing, std::string(WAITING_TEXT));
  auto changes = network.subscribe_changes();
  if (!changes) co_return std::unexpected(review(changes.error()));
  // Set once, outside the loop, so a stream of change notices cannot push the limit further out.
  const platform::Instant deadline = rt::now() + SETTLE_WAIT;
  for (;;) {
    auto change = (*changes)->changed();
    auto expiry = rt::sleep_until(deadline);
    auto waiting = rt::select(std::move(change), std::move(expiry));
    auto woke = co_await std::move(waiting);
    // Index 1 is the sleep, the second task given to select; index 0 is the change notice.
    if (woke.index() == 1) co_return std::unexpected(VpnError::config(std::string(NOT_SETTLED_TEXT)));
    if (const auto& noticed = std::get<0>(woke); !noticed) co_return std::unexpected(review(noticed.error()));
    auto reading = network.candidates();
    auto candidates = co_await std::move(reading);
    if (!candidates) co_return std::unexpected(review(candidates.error()));
    auto valid = home_setup::revalidate_home_policy(policy, **candidates);
    if (valid) co_return VpnResult<void>();
    // Still pending means going round again for the next notice, for example when one of two
    // approved networks has connected. A different setup error ends the wait early.
    if (valid.error().kind() != SetupKind::NetworksPending) co_return std::unexpected(review(valid.error()));
  }
}

rt::Task<VpnResult<Prepared>> prepare(const home::HostHomePolicy& policy, telemetry::Telemetry& status,
                                      PreflightNetwork& network) {
  namespace detail = preflight_network_detail;
  status.set_state(telemetry::StatusCode::Preparing, std::string(CHECKING_TEXT));
  {
    // This first snapshot serves only to validate the policy and is released with the block,
    // before the probe starts.
    auto inspecting = network.inspect();
    auto snapshot = co_await std::move(inspecting);
    if (!snapshot) co_return std::unexpected(review(snapshot.error()));
    auto settling = detail::revalidate_settling(policy, *snapshot, status, network);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
  }

  home_setup::HomeResolverProbe probe;
  {
    // Two limits apply: the probe is handed 5 seconds as its own time limit, and the race with the
    // sleep bounds the whole step at 30.
    auto probing = network.probe(policy, PROBE_TIME_LIMIT);
    auto budget = rt::sleep(PROBE_BUDGET);
    auto racing = rt::select(std::move(probing), std::move(budget));
    auto probed = co_await std::move(racing);
    // Running out of budget is a state error rather than a review, since it says nothing about the
    // policy being wrong.
    if (probed.index() == 1) co_return std::unexpected(VpnError::state(std::string(PROBE_BUDGET_TEXT)));
    auto& outcome = std::get<0>(probed);
    if (!outcome) co_return std::unexpected(review(outcome.error()));
    probe = *outcome;
  }

  // The network may have changed while the resolver was probed.
  auto inspecting = network.inspect();
  auto snapshot = co_await std::move(inspecting);
  if (!snapshot) co_return std::unexpected(review(snapshot.error()));
  // No waiting this time: a network that is pending again after the probe fails the preflight like
  // other mismatches.
  if (auto valid = home_setup::revalidate_home_policy(policy, snapshot->candidates); !valid) {
    co_return std::unexpected(review(valid.error()));
  }
  // Judged after the second validation, so if the network changed during the probe the owner hears
  // about the network and not about a silent resolver.
  if (probe.udp != home_setup::HomeResolverOutcome::Answered) {
    const HomeSetupError unanswered(SetupKind::ResolverUdpUnanswered);
    co_return std::unexpected(review(unanswered));
  }
  // UDP is required but TCP is not: a resolver that answers over UDP alone passes and is recorded
  // as UdpOnly.
  const auto transport = probe.tcp == home_setup::HomeResolverOutcome::Answered ? home::HomeResolverTransport::UdpAndTcp
                                                                                : home::HomeResolverTransport::UdpOnly;
  VLOG_INFO(LOG_TARGET, "Home DNS resolver answered its checks",
            {"transport", transport == home::HomeResolverTransport::UdpAndTcp ? "UdpAndTcp" : "UdpOnly"});
  Prepared prepared{std::move(*snapshot), transport};
  co_return prepared;
}

}  // namespace mesh_vpn::home_runtime::preflight::network
