#include "relay_lib/circuit/circuit_manager.hpp"

#include <algorithm>
#include <thread>

#include "platform/log.hpp"

namespace relay_lib::circuit {
namespace circuit_manager_detail {

constexpr std::string_view STORAGE_TARGET = "relay_lib::circuit::storage";

std::expected<std::shared_ptr<const pow::CommandPowPolicy>, pow::CommandPowPolicyError> build_command_policy(
    const config::NetworkConfig& config) {
  const auto& presets = config.difficulty;
  auto policy = pow::CommandPowPolicy::create(presets.relay_handshake.to_difficulty(),
                                              presets.client_handshake.to_difficulty(),
                                              presets.cmd_difficulty.value_or(pow::CommandRuleTable{}));
  if (!policy) return std::unexpected(std::move(policy.error()));
  return std::make_shared<const pow::CommandPowPolicy>(std::move(*policy));
}

}  // namespace circuit_manager_detail

std::shared_ptr<CircuitManager> CircuitManager::create(std::shared_ptr<const config::NetworkConfig> config,
                                                       const platform::Clock& clock) {
  return with_bandwidth_manager(
      std::move(config), std::make_shared<const bandwidth::BandwidthManager>(bandwidth::BandwidthManager::disabled(clock)),
      clock);
}

std::shared_ptr<CircuitManager> CircuitManager::with_bandwidth_manager(
    std::shared_ptr<const config::NetworkConfig> config,
    std::shared_ptr<const bandwidth::BandwidthManager> bandwidth_manager, const platform::Clock& clock) {
  return std::make_shared<CircuitManager>(std::move(config), std::move(bandwidth_manager), clock);
}

CircuitManager::CircuitManager(std::shared_ptr<const config::NetworkConfig> config,
                               std::shared_ptr<const bandwidth::BandwidthManager> bandwidth_manager,
                               const platform::Clock& clock)
    : clock_(clock),
      config_(std::move(config)),
      command_pow_policy_(circuit_manager_detail::build_command_policy(*config_)),
      bandwidth_manager_(std::move(bandwidth_manager)),
      effective_capacity_(std::max<std::uint64_t>(config_->routing.max_circuits, 1)),
      relay_difficulties_(
          config_->routing.max_circuits,
          [this](std::string_view relay, const pow::Difficulty& difficulty) {
            // Circuits whose first relay this is now route at its new price.
            circuits_.retain([&](const CircuitId&, Circuit& circuit) {
              if (circuit.first_relay() == relay) circuit.routed_difficulty = difficulty;
              return true;
            });
          },
          &quality_generation_),
      smooth_weighting_({effective_capacity_.load(), std::nullopt, ROUTE_STATE_IDLE}, clock),
      route_leases_({ROUTE_LEASE_CAPACITY, std::nullopt, ROUTE_STATE_IDLE}, clock),
      unreachable_next_hops_({UNREACHABLE_REPORT_CAPACITY, UNREACHABLE_REPORT_TTL, std::nullopt}, clock),
      verification_permits_(verification_permit_count(std::thread::hardware_concurrency())) {}

std::size_t CircuitManager::verification_permit_count(unsigned parallelism) {
  return parallelism == 0 ? 2 : 2 * static_cast<std::size_t>(parallelism);
}

Duration CircuitManager::verification_timeout() const {
  const std::uint64_t seconds = std::max<std::uint64_t>(config_->routing.verify_timeout_secs, 1);
  return saturating_mul(std::chrono::seconds(1), seconds);
}

void CircuitManager::bump_topology_generation() {
  topology_generation_.fetch_add(1, std::memory_order_acq_rel);
  state_changed_.notify_waiters();
}

void CircuitManager::set_local_identity_count(std::size_t count) {
  effective_capacity_.store(std::max<std::size_t>({config_->routing.max_circuits, count, 1}),
                            std::memory_order_release);
}

void CircuitManager::set_hop_range(std::size_t minimum, std::size_t maximum) {
  const std::size_t low = std::max<std::size_t>(minimum, 1);
  const std::size_t high = std::max(maximum, low);
  min_hops_.exchange(low, std::memory_order_acq_rel);
  max_hops_.exchange(high, std::memory_order_acq_rel);
  VLOG_INFO(circuit_manager_detail::STORAGE_TARGET,
            "CircuitManager: Updated hop range to " + std::to_string(low) + " - " + std::to_string(high));
}

std::optional<NodePath> CircuitManager::get_circuit(const CircuitId& id) const {
  return circuits_.inspect(id, [](const Circuit& circuit) { return circuit.path; });
}

std::optional<Circuit> CircuitManager::circuit_snapshot(const CircuitId& id) const { return circuits_.get(id); }

std::vector<Circuit> CircuitManager::get_active_circuits() const {
  std::vector<Circuit> active;
  circuits_.for_each([&](const CircuitId&, const Circuit& circuit) {
    if (!circuit.retiring()) active.push_back(circuit);
  });
  return active;
}

std::optional<std::string> CircuitManager::circuit_first_hop(const CircuitId& id) const {
  std::optional<std::string> first_hop;
  circuits_.inspect(id, [&](const Circuit& circuit) {
    if (auto relay = circuit.first_relay(); relay && !circuit.retiring()) first_hop.emplace(*relay);
  });
  return first_hop;
}

}  // namespace relay_lib::circuit
