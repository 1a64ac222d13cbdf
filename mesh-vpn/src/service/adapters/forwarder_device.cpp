#include "service/adapters/forwarder_device.hpp"

#include "mesh_vpn/home/policy.hpp"

namespace mesh_vpn::service::adapters {

namespace rt = platform::runtime;
using userspace_gateway::home_forwarder::ForwarderLease;

rt::Task<VpnResult<ForwarderLease>> ForwarderPacketDevice::forwarder_lease(admission::ClientLeaseHandle lease) const {
  ForwarderLease built{.lease = lease};
  // Without a Home part the registry gives its own refusal.
  if (!lease || !lease->lease().home) co_return built;
  const auto& home_lease = *lease->lease().home;

  std::optional<mesh_vpn::home::HostHomePolicy> host_policy;
  {
    auto current = co_await admission_->home().host_policy.read();
    host_policy = *current;
  }
  // Without a host policy the registry refuses the lease for its missing DNS arrangement.
  if (!host_policy) co_return built;
  std::shared_ptr<const std::vector<platform::net::SocketAddr>> fallback;
  {
    auto resolvers = co_await admission_->home().fallback_resolvers.read();
    fallback = *resolvers;
  }
  std::optional<platform::net::SocketAddr> udp_only_resolver;
  {
    auto recorded = co_await admission_->home().resolver_transport.read();
    udp_only_resolver = *recorded;
  }
  const auto transport = udp_only_resolver == std::optional(host_policy->strict_resolver)
                             ? mesh_vpn::home::HomeResolverTransport::UdpOnly
                             : mesh_vpn::home::HomeResolverTransport::UdpAndTcp;
  const mesh_vpn::home::HomeConnectRequest& request = home_lease.admitted_request();
  auto derived = mesh_vpn::home::policy::derive(*host_policy, request.mode, request.strict_dns, *fallback, transport);
  if (!derived) co_return std::unexpected(std::move(derived.error()));
  // The derived policy, not the authorization's own: the registry then sees a host policy
  // that changed since the lease was built as an inconsistent context.
  built.dns = std::move(derived->first);
  built.policy = std::move(derived->second);
  built.host_policy = std::move(host_policy);
  co_return built;
}

rt::Task<VpnResult<void>> ForwarderPacketDevice::prepare_home(admission::ClientLeaseHandle lease) {
  auto building = forwarder_lease(std::move(lease));
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto preparing = forwarders_->prepare(std::move(*built));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return forwarders_->commit(*prepared);
}

rt::Task<VpnResult<void>> ForwarderPacketDevice::retire_home(admission::ClientLeaseHandle lease) {
  return forwarders_->retire(std::move(lease));
}

}  // namespace mesh_vpn::service::adapters
