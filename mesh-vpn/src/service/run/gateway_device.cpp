/*
 * Starts the gateway in two stages: a plan that only computes and can fail without side effects,
 * then the steps that store resolvers, size the budget and start the device. The forwarder
 * registry is shared between the device's Home paths and the returned result.
 */
#include "service/run/gateway_device.hpp"

#include <utility>

#include "service/adapters/forwarder_paths.hpp"
#include "userspace_gateway/dns/servers.hpp"
#include "userspace_gateway/home_budget.hpp"

namespace mesh_vpn::service::run {

namespace gateway_device_detail {
namespace rt = platform::runtime;
namespace gateway = userspace_gateway;
}  // namespace gateway_device_detail

VpnResult<GatewayDevicePlan> plan_gateway_device(const GatewayDeviceStart& start) {
  using namespace gateway_device_detail;
  auto capacity = gateway::tcp_connection_capacity(start.host.memory());
  if (!capacity) return std::unexpected(std::move(capacity.error()));
  auto servers = gateway::dns::resolve_servers(start.dns_overrides, start.host.resolv_conf);
  if (!servers) return std::unexpected(std::move(servers.error()));
  // The stack is sized by the same ceiling that the capacity reports, so the two agree.
  GatewayDevicePlan plan{*capacity, std::move(*servers),
                         gateway::gateway_stack_settings(start.mtu, capacity->ceiling)};
  return plan;
}

platform::runtime::Task<VpnResult<GatewayDevice>> start_gateway_device(GatewayDeviceStart start) {
  using namespace gateway_device_detail;
  auto planned = plan_gateway_device(start);
  // An error here returns before the admission's resolvers are touched.
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  GatewayDevicePlan plan = std::move(*planned);

  // The list is built in full before the lock is requested, so only a pointer is swapped while it
  // is held.
  auto fallback = std::make_shared<const std::vector<platform::net::SocketAddr>>(
      gateway::dns::egress_destinations(*plan.dns_servers));
  {
    // The block ends the write guard's life, releasing the lock before the budget and device are
    // set up.
    auto writing = start.admission->home().fallback_resolvers.write();
    auto resolvers = co_await std::move(writing);
    *resolvers = std::move(fallback);
  }

  auto budget = gateway::home_budget::GatewayResourceBudget::create(
      gateway::home_budget::SERVICE_GATEWAY_SLOTS, gateway::home_budget::SERVICE_GATEWAY_FIXED_BYTES,
      plan.capacity.memory_bytes);
  if (!budget) co_return std::unexpected(std::move(budget.error()));
  // The registry takes over the budget and shares the device's cancellation token.
  auto registry = std::make_shared<gateway::home_forwarder::HomeGatewayForwarders>(
      start.mtu, std::move(*budget), start.cancellation, start.host.inventory);

  gateway::GatewayDeviceOptions options{
      .mtu = start.mtu,
      .capacity = plan.capacity,
      .dns_servers = plan.dns_servers,
      .admission = start.admission,
      .home_forwarders = std::make_shared<adapters::ForwarderPaths>(registry),
      .cancellation = start.cancellation,
      .ipv6_probe = start.host.ipv6_probe,
      .local_lookup = start.host.local_lookup,
  };
  auto device =
      gateway::UserSpaceGatewayDevice::start(std::move(options), gateway::gateway_stack_builder(plan.stack));
  if (!device) co_return std::unexpected(std::move(device.error()));
  // The caller gets the same registry the device uses, so it can shut down the forwarders itself.
  co_return GatewayDevice{std::move(*device), std::move(registry)};
}

}  // namespace mesh_vpn::service::run
