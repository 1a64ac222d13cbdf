/*
 * Turns short text into address values and supplies one valid host policy that tests copy and then
 * spoil in a single field. The helpers unwrap each parse result directly, so they suit well-formed
 * literals and not input whose refusal is under test.
 */
#pragma once
// Address and policy values for the Home tests, written as text.

#include <string>
#include <vector>

#include "mesh_vpn/home/host_policy.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home::testing {

inline platform::net::IpAddr ip(const std::string& text) {
  return platform::net::parse_ip(text).value();
}
inline platform::net::IpNet cidr(const std::string& text) {
  return platform::net::parse_net(text).value();
}
// Keeps the given order and any duplicates, which the overlap and duplicate-route cases depend on.
inline std::vector<platform::net::IpNet> cidrs(std::initializer_list<const char*> texts) {
  std::vector<platform::net::IpNet> out;
  for (const char* text : texts) out.push_back(cidr(text));
  return out;
}

// A valid host policy: one approved network 192.168.1.0/24 and resolver 192.168.1.1:53.
inline HostHomePolicy host_policy() {
  // Generation 3 is expected again, unchanged, by the derivation test.
  return HostHomePolicy{
      .display_name = "Home",
      .generation = HomePolicyGeneration::create(3).value(),
      .selected_interface = {HardwareInterface{"en0", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}},
      .approved_networks = cidrs({"192.168.1.0/24"}),
      .allow_home_internet = true,
      .strict_resolver = platform::net::parse_socket_addr("192.168.1.1:53").value(),
      .loopback_resolver_explicitly_accepted = false,
  };
}

}  // namespace mesh_vpn::home::testing
