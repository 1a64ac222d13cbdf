#pragma once
// The machine's interfaces on Linux, read from rtnetlink (links, addresses and the default
// route) and /sys/class/net (whether a device or a wireless radio stands behind a link),
// and the inventory entry points over them. Blocking: run them on the blocking pool.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"

namespace mesh_vpn::home_setup {

struct LinuxInterfaceSourceOptions {
  std::filesystem::path resolver_file = "/etc/resolv.conf";
  // Where systemd-resolved lists the real name servers behind its local stub.
  std::filesystem::path stub_resolver_file = "/run/systemd/resolve/resolv.conf";
  std::filesystem::path sys_class_net = "/sys/class/net";
  // Counts a veth link as wired hardware, so that tests can build a home network of veth
  // pairs in a network namespace of their own.
  bool accept_veth = false;
};

class LinuxInterfaceSource final : public InterfaceSource {
 public:
  explicit LinuxInterfaceSource(LinuxInterfaceSourceOptions options = {}) : options_(std::move(options)) {}

  // Every link in index order with its addresses in the kernel's order. The interface that
  // carries the default route reports the name servers of the resolver file.
  std::expected<std::vector<SystemInterface>, HomeSetupError> interfaces() const override;
  // The interface of the main table's default route with the lowest metric, IPv4 first.
  std::optional<std::string> default_route_interface() const override;
  std::filesystem::path resolver_file() const override;

 private:
  LinuxInterfaceSourceOptions options_;
};

// The source over this machine's interfaces and /etc/resolv.conf.
const std::shared_ptr<const InterfaceSource>& system_interface_source();

namespace linux_inventory {

// A wired or wireless interface with a device behind it that is up and running.
bool is_home_hardware(const SystemInterface& interface);

// The resolver file, or the stub resolver's list of real name servers when the resolver
// file names nothing but the local stub 127.0.0.53.
std::filesystem::path system_resolver_file(const std::filesystem::path& resolver_file,
                                           const std::filesystem::path& stub_resolver_file);

// The candidates and the resolver suggestions.
std::expected<HomeNetworkSnapshot, HomeSetupError> inspect_home_network(const InterfaceSource& source);
std::expected<HomeNetworkSnapshot, HomeSetupError> inspect_home_network();
// The candidates alone.
std::expected<std::vector<HomeInterfaceCandidate>, HomeSetupError> inspect_home_interfaces(
    const InterfaceSource& source);
std::expected<std::vector<HomeInterfaceCandidate>, HomeSetupError> inspect_home_interfaces();

}  // namespace linux_inventory

}  // namespace mesh_vpn::home_setup
