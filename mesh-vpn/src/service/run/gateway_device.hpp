#pragma once
// The start of the host's user-space gateway: the TCP ceiling from physical memory, the
// upstream DNS servers (whose port-53 addresses become the Home fallback resolvers), the Home
// forwarding budget and forwarder registry, then the shared gateway device over them. What
// the host supplies (memory, resolver file, IPv6 probe, name lookup) can be replaced by tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/device.hpp"
#include "userspace_gateway/home_forwarder/forwarders.hpp"
#include "userspace_gateway/tcp_egress.hpp"

namespace mesh_vpn::service::run {

// What the machine tells the gateway start; the host's own unless a test gives others.
struct GatewayHost {
  std::function<userspace_gateway::PhysicalMemory()> memory = userspace_gateway::read_physical_memory;
  std::filesystem::path resolv_conf = userspace_gateway::dns::SYSTEM_RESOLV_CONF;
  userspace_gateway::Ipv6EgressProbe ipv6_probe = nullptr;
  userspace_gateway::mdns::HostLookup local_lookup = userspace_gateway::mdns::system_host_lookup;
  // Where the Home leases' mDNS questions find the home interface; null: the process's.
  home_setup::SharedHomeInventory* inventory = nullptr;
};

struct GatewayDeviceStart {
  std::vector<platform::net::IpAddr> dns_overrides = {};
  std::shared_ptr<admission::GatewayAdmission> admission = nullptr;
  platform::runtime::CancellationToken cancellation = {};
  std::uint16_t mtu = 1500;
  GatewayHost host = {};
};

// What the start decided before it built anything.
struct GatewayDevicePlan {
  userspace_gateway::TcpCapacity capacity;
  userspace_gateway::dns::ServerList dns_servers;
  userspace_gateway::GatewayStackSettings stack;
};

// The TCP capacity, the upstream servers and the stack's settings, or the first error.
VpnResult<GatewayDevicePlan> plan_gateway_device(const GatewayDeviceStart& start);

struct GatewayDevice {
  std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device;
  // The registry the device's Home paths lead to; the attached service retires and shuts
  // down its forwarders.
  std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> home_forwarders;
};

// Plans, stores the upstream servers with port 53 as the admission's Home fallback resolvers
// (in order, under its write lock), sizes the Home budget and starts the device. On a
// failure the stored resolvers stay, and the tasks already started end with the token.
platform::runtime::Task<VpnResult<GatewayDevice>> start_gateway_device(GatewayDeviceStart start);

}  // namespace mesh_vpn::service::run
