#pragma once
// The bandwidth manager the host's circuit manager holds. Allocating bandwidth to others
// is a relay's business: on the host the manager is always disabled, keeps the default
// settings and is never asked to assign anything.

#include "platform/clock.hpp"
#include "relay_lib/config/bandwidth_config.hpp"

namespace relay_lib::bandwidth {

// The manager's bookkeeping; on the host only its creation instant, as the relay-side
// tables (client slots, channels, identity policies, difficulties) stay empty.
class ManagerState {
 public:
  static ManagerState create(platform::Instant created_at) { return ManagerState(created_at); }
  platform::Instant created_at() const { return created_at_; }

 private:
  explicit ManagerState(platform::Instant created_at) : created_at_(created_at) {}
  platform::Instant created_at_;
};

class BandwidthManager {
 public:
  // Default settings with management off, created now on the clock's monotonic time.
  static BandwidthManager disabled(const platform::Clock& clock = platform::system_clock());

  const config::BandwidthConfig& settings() const { return settings_; }
  bool enabled() const { return settings_.enabled; }
  const ManagerState& state() const { return state_; }

 private:
  BandwidthManager(config::BandwidthConfig settings, ManagerState state)
      : settings_(std::move(settings)), state_(state) {}

  config::BandwidthConfig settings_;
  ManagerState state_;
};

}  // namespace relay_lib::bandwidth
