#include "relay_lib/bandwidth/manager.hpp"

namespace relay_lib::bandwidth {

BandwidthManager BandwidthManager::disabled(const platform::Clock& clock) {
  config::BandwidthConfig settings;  // the defaults
  settings.enabled = false;
  return BandwidthManager(std::move(settings), ManagerState::create(clock.now()));
}

}  // namespace relay_lib::bandwidth
