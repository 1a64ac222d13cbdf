#include "mesh_vpn/home/admission.hpp"

namespace mesh_vpn::home {

namespace {

template <class T>
const std::vector<T>& admitted_list_or_empty(const std::shared_ptr<const std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

}  // namespace

SharedNetworks share_networks(std::vector<platform::net::IpNet> networks) {
  return std::make_shared<const std::vector<platform::net::IpNet>>(std::move(networks));
}

SharedAddresses share_addresses(std::vector<platform::net::IpAddr> addresses) {
  return std::make_shared<const std::vector<platform::net::IpAddr>>(std::move(addresses));
}

const std::vector<platform::net::IpNet>& HomeAdmittedPolicy::route_list() const {
  return admitted_list_or_empty(routes);
}
const std::vector<platform::net::IpNet>& HomeAdmittedPolicy::home_network_list() const {
  return admitted_list_or_empty(home_networks);
}
const std::vector<platform::net::IpAddr>& HomeAdmittedPolicy::virtual_dns_list() const {
  return admitted_list_or_empty(virtual_dns);
}

bool operator==(const HomeAdmittedPolicy& a, const HomeAdmittedPolicy& b) {
  return a.route_list() == b.route_list() && a.home_network_list() == b.home_network_list() &&
         a.virtual_dns_list() == b.virtual_dns_list() && a.generation == b.generation && a.dns == b.dns &&
         a.mode == b.mode;
}

}  // namespace mesh_vpn::home
