#pragma once
// The gateway's upstream DNS servers, fixed once per gateway start: the configured overrides
// alone, or the system resolver file's nameservers (IPv4 first) followed by two public
// fallbacks, at most four in all. When the system file names only the local stub resolver
// (127.0.0.53), the servers come from the file the stub resolver writes for its own upstreams.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::userspace_gateway::dns {

inline constexpr std::size_t DNS_SERVER_LIMIT = 4;
inline constexpr std::size_t RESOLV_CONF_LIMIT = 65'536;
inline constexpr std::string_view SYSTEM_RESOLV_CONF = "/etc/resolv.conf";
inline constexpr std::string_view STUB_UPSTREAM_RESOLV_CONF = "/run/systemd/resolve/resolv.conf";

using ServerList = std::shared_ptr<const std::vector<platform::net::IpAddr>>;

// 1 to 4 servers without duplicates, or VpnError::Config. `resolv_conf` is read only
// without overrides; `stub_upstreams` only when `resolv_conf` names 127.0.0.53 alone (the stub
// itself stays when that file does not exist).
VpnResult<ServerList> resolve_servers(std::vector<platform::net::IpAddr> overrides,
                                      const std::filesystem::path& resolv_conf = SYSTEM_RESOLV_CONF,
                                      const std::filesystem::path& stub_upstreams = STUB_UPSTREAM_RESOLV_CONF);

// Refuses multicast, unspecified and broadcast addresses and the gateway's own networks
// (10.77.0.0/24, fd3a:51c8:92b4::/64): "invalid userspace gateway DNS server: " + address.
VpnResult<void> validate_server(const platform::net::IpAddr& server);

// The addresses of the first four "nameserver" lines that name one; comments, other
// keywords, zone suffixes and unreadable addresses are skipped.
std::vector<platform::net::IpAddr> parse_resolv_conf(std::string_view text);

// The servers with port 53, in order.
std::vector<platform::net::SocketAddr> egress_destinations(const std::vector<platform::net::IpAddr>& servers);

}  // namespace mesh_vpn::userspace_gateway::dns
