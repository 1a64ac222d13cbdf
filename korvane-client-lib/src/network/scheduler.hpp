#pragma once
// The maintenance loop: one task per engine, started by NetworkEngine::start_maintenance.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "korvane_client_lib/network/engine.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network::scheduler {

// What the loop keeps between its wake-ups.
struct MaintenanceState {
  explicit MaintenanceState(const NetworkConfig& config);

  platform::Instant started_at;
  platform::runtime::Interval tick;
  std::optional<platform::Instant> last_replenish;
  std::optional<platform::Instant> next_replenish;
  std::optional<platform::Instant> last_run;
  std::optional<platform::Instant> deferred_run;
  std::optional<platform::Instant> last_ping;
  std::optional<platform::Instant> last_route_health;
  std::set<std::string, std::less<>> ready;
  std::uint64_t runs = 0;
  std::uint64_t base_interval = 0;        // seconds
  std::uint64_t first_ping_delay = 0;     // seconds
  std::uint64_t relay_ping_interval = 0;  // seconds; 0: no ping after the first
  bool steady = false;
  bool route_health_changed = false;
};

platform::runtime::Task<void> maintenance_loop(std::weak_ptr<NetworkEngine> engine,
                                               std::shared_ptr<const NetworkConfig> config);
// One full run, in its fixed order.
platform::runtime::Task<void> run_maintenance(std::shared_ptr<NetworkEngine> engine, MaintenanceState& state);
// Tells each identity's listener once that it is ready, until it is no longer.
void check_readiness(NetworkEngine& engine, MaintenanceState& state);

}  // namespace korvane_client_lib::network::scheduler
