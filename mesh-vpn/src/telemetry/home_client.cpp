/*
 * Keeps the last reported access behind a reader-writer lock so threads can set, clear and read it
 * concurrently.
 */
#include "telemetry/home_client.hpp"

#include <mutex>

namespace mesh_vpn::telemetry::home_client {

bool HomeClientState::set_internet(home::HomeInternetAccess access) {
  std::unique_lock guard(lock_);
  // An empty optional equals no value, so the first report after a reset counts as a change.
  if (internet_ == access) return false;
  internet_ = access;
  return true;
}

void HomeClientState::reset() {
  std::unique_lock guard(lock_);
  internet_.reset();
}

std::optional<home::HomeInternetAccess> HomeClientState::internet() const {
  std::shared_lock guard(lock_);
  return internet_;
}

}  // namespace mesh_vpn::telemetry::home_client
