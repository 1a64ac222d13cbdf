#pragma once
// Home DNS and Home mDNS see a lease's Home authorization through their narrow interface;
// this is that interface over the authorization handle itself.

#include <memory>

#include "home_authorization/authorization.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {

class LeaseDnsAuthorization final : public home_dns::DnsAuthorization {
 public:
  explicit LeaseDnsAuthorization(home_authorization::HomeAuthorizationHandle handle) : handle_(std::move(handle)) {}

  VpnResult<void> ensure_live() const override { return handle_.ensure_live(); }
  platform::runtime::Task<VpnResult<void>> wait_live(platform::runtime::Task<VpnResult<void>> operation) const override {
    return handle_.wait_live(std::move(operation));
  }
  std::shared_ptr<const home_mdns::HomeMdnsScope> mdns_scope() const override { return handle_.mdns_scope(); }
  VpnResult<std::unique_ptr<home_dns::DnsQueryObservation>> begin_dns_observation(
      home_dns::DnsQueryTransport transport) const override;

  const home_authorization::HomeAuthorizationHandle& handle() const { return handle_; }

 private:
  home_authorization::HomeAuthorizationHandle handle_;
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
