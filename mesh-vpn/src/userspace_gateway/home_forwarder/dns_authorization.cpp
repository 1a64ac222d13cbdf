#include "userspace_gateway/home_forwarder/dns_authorization.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {

namespace dns_authorization_detail {

class LeaseDnsObservation final : public home_dns::DnsQueryObservation {
 public:
  explicit LeaseDnsObservation(home_authorization::HomeDnsQueryObservation observation)
      : observation_(std::move(observation)) {}
  VpnResult<void> finish(const home::HomeDnsObservedResult& result) override {
    if (!observation_) return std::unexpected(VpnError::state("Home DNS observation was already finished"));
    auto observation = std::move(*observation_);
    observation_.reset();
    return std::move(observation).finish(result);
  }

 private:
  std::optional<home_authorization::HomeDnsQueryObservation> observation_;
};

}  // namespace dns_authorization_detail

VpnResult<std::unique_ptr<home_dns::DnsQueryObservation>> LeaseDnsAuthorization::begin_dns_observation(
    home_dns::DnsQueryTransport transport) const {
  const auto kind = transport == home_dns::DnsQueryTransport::Udp ? home_authorization::HomeDnsQueryTransport::Udp
                                                                  : home_authorization::HomeDnsQueryTransport::Tcp;
  auto begun = handle_.begin_dns_observation(kind);
  if (!begun) return std::unexpected(std::move(begun.error()));
  return std::make_unique<dns_authorization_detail::LeaseDnsObservation>(std::move(*begun));
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
