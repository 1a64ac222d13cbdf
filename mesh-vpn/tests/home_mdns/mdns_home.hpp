#pragma once
// The Home mDNS scope of a lease on the test home network: an inventory over the test's own
// namespace, where the host side of the home link counts as home hardware, and the policy
// detection gives for that link once its addresses are in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "home_lan/home_lan.hpp"
#include "home_setup/inventory_lock.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"
#include "test_support/temporary_folder.hpp"
#include "userspace_gateway/home_mdns/scope.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns::testing {

class MdnsHome {
 public:
  // Carrier and the link-local address come a little after the link is up.
  static constexpr std::chrono::seconds INTERFACE_SETTLES{30};

  // A fatal test failure when the link never becomes a home interface.
  void prepare(const home_lan::HomeLan& lan) {
    auto folder = test_support::TemporaryFolder::create("home-mdns-");
    ASSERT_TRUE(folder) << folder.error();
    folder_.emplace(std::move(*folder));
    source_ = std::make_shared<home_setup::LinuxInterfaceSource>(home_setup::LinuxInterfaceSourceOptions{
        .resolver_file = *folder_ / "resolv.conf", .sys_class_net = *folder_ / "sys", .accept_veth = true});
    const auto deadline = std::chrono::steady_clock::now() + INTERFACE_SETTLES;
    const std::vector<platform::net::IpAddr> resolvers{lan.lan_ipv4()};
    while (std::chrono::steady_clock::now() < deadline) {
      auto found = home_setup::detect_home_policy(*source_, "Home", lan.host_interface(), resolvers, false);
      if (found && has_link_local(lan.host_interface())) {
        policy_.emplace(std::move(*found));
        inventory_ = std::make_unique<home_setup::SharedHomeInventory>(source_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << lan.host_interface() << " never became a home interface";
  }

  std::shared_ptr<const HomeMdnsScope> scope() const {
    return std::make_shared<const HomeMdnsScope>(HomeMdnsScope::prepare(*policy_, *inventory_));
  }
  const home::HostHomePolicy& policy() const { return *policy_; }
  home_setup::SharedHomeInventory& inventory() const { return *inventory_; }

 private:
  bool has_link_local(const std::string& name) const {
    const auto live = source_->interfaces();
    return live && std::any_of(live->begin(), live->end(), [&](const home_setup::SystemInterface& i) {
             return i.name == name && std::any_of(i.ipv6.begin(), i.ipv6.end(), [](const auto& entry) {
                      return (entry.address.value() >> 118) == (0xfe80 >> 6);
                    });
           });
  }

  std::optional<test_support::TemporaryFolder> folder_;
  std::shared_ptr<home_setup::LinuxInterfaceSource> source_;
  std::unique_ptr<home_setup::SharedHomeInventory> inventory_;
  std::optional<home::HostHomePolicy> policy_;
};

}  // namespace mesh_vpn::userspace_gateway::home_mdns::testing
