#pragma once
// The inventory state kept between inspections and the one-permit lock around it. The
// monitor and both caches are read and written only with the lock held.

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "home_setup/change_socket.hpp"
#include "mesh_vpn/home_setup/error.hpp"
#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"
#include "mesh_vpn/home_setup/mdns_scope.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::home_setup {

using MonitorOpener = std::function<std::expected<InterfaceChangeMonitor, HomeSetupError>()>;

class HomeInventory {
 public:
  explicit HomeInventory(MonitorOpener open_monitor) : open_monitor_(std::move(open_monitor)) {}

  // Whether the candidates must be taken again: true on the first call, after a monitor
  // failure and on every call while no monitor opens; else whether the monitor saw a change.
  bool interfaces_changed();

  SharedCandidates cached_candidates;                        // valid until the next reported change
  std::optional<HomeMdnsInterfaces> cached_mdns_interfaces;  // cleared with the candidates
  std::optional<InterfaceChangeMonitor> monitor;

 private:
  MonitorOpener open_monitor_;
};

class SharedHomeInventory {
 public:
  class Guard {
   public:
    HomeInventory& operator*() const { return *state_; }
    HomeInventory* operator->() const { return state_; }

   private:
    friend class SharedHomeInventory;
    Guard(platform::runtime::SemaphorePermit permit, HomeInventory* state)
        : permit_(std::move(permit)), state_(state) {}
    platform::runtime::SemaphorePermit permit_;
    HomeInventory* state_;
  };

  explicit SharedHomeInventory(std::shared_ptr<const InterfaceSource> source,
                               MonitorOpener open_monitor = &InterfaceChangeMonitor::subscribe);
  SharedHomeInventory(const SharedHomeInventory&) = delete;
  SharedHomeInventory& operator=(const SharedHomeInventory&) = delete;

  platform::runtime::Task<Guard> lock();
  const std::shared_ptr<const InterfaceSource>& source() const { return source_; }

  // With the lock held: the cached candidates while nothing changed, else a fresh list
  // taken on the blocking pool (cached only while a monitor watches for changes).
  platform::runtime::Task<std::expected<SharedCandidates, HomeSetupError>> candidates(const Guard& guard);

 private:
  std::shared_ptr<const InterfaceSource> source_;
  platform::runtime::Semaphore lock_{1};
  HomeInventory state_;
};

}  // namespace mesh_vpn::home_setup
