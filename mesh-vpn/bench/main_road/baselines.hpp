#pragma once
// The baselines beside the road on the same namespaces: an underlay veth link from the
// device's namespace to the host's (the benchmark's own), OpenVPN and wireguard-go across it
// with an impairment proxy between their two ends, the host forwarding between the tunnels
// and the home link, and the plain link itself.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "home_lan/process.hpp"
#include "path_proxy.hpp"
#include "settings.hpp"
#include "vpn_baseline/openvpn_tunnel.hpp"
#include "vpn_baseline/wireguard_tunnel.hpp"

namespace main_road_bench {

// The host's end of the underlay, where the baselines' servers and their proxies listen.
constexpr const char* UNDERLAY_HOST = "172.31.77.1";

inline void run_here(const std::string& command, int netns_fd, const std::filesystem::path& log) {
  auto ran = home_lan::process::run({.argv = {"/bin/sh", "-c", command}, .output = log, .netns_fd = netns_fd},
                                    std::chrono::seconds(30));
  if (!ran) give_up(command + ": " + ran.error());
}

// The interface the device's namespace routes `target` through.
inline std::string route_interface(int device_ns, const std::string& target, const std::filesystem::path& folder) {
  const auto output = folder / "route.txt";
  std::filesystem::remove(output);  // the run appends
  run_here("ip -o route get " + target, device_ns, output);
  const std::string text = home_lan::process::read_text(output);
  const auto dev = text.find(" dev ");
  if (dev == std::string::npos) give_up("no route to " + target + ": " + text);
  const auto start = dev + 5;
  return text.substr(start, text.find(' ', start) - start);
}

struct Baselines {
  std::unique_ptr<PathProxy> openvpn_proxy;
  std::unique_ptr<PathProxy> wg_proxy;
  std::unique_ptr<vpn_baseline::OpenVpnTunnel> openvpn;
  std::unique_ptr<vpn_baseline::WireGuardTunnel> wireguard;

  // The link, the routes and both tunnels, their proxies in `proxy_ns` (the host's);
  // `*_target` are the home addresses each reaches.
  void start(int device_ns, int home_ns, const std::string& openvpn_target, const std::string& wg_target,
             const std::string& veth_target, int proxy_ns, const std::vector<int>& proxy_cpus,
             const std::filesystem::path& folder) {
    const auto log = folder / "setup.log";
    run_here("ip link add obd type veth peer name obh netns " + std::to_string(::getpid()) +
                 " && ip addr add 172.31.77.2/30 dev obd && ip link set obd up && ip route add " + veth_target +
                 "/32 via " + UNDERLAY_HOST,
             device_ns, log);
    run_here(std::string("ip addr add ") + UNDERLAY_HOST +
                 "/30 dev obh && ip link set obh up && echo 1 > /proc/sys/net/ipv4/ip_forward",
             -1, log);
    run_here(
        "ip route add 10.8.0.0/24 via 192.168.77.1 && ip route add 10.9.0.0/24 via 192.168.77.1 && "
        "ip route add 172.31.77.0/30 via 192.168.77.1",
        home_ns, log);
    openvpn_proxy = std::make_unique<PathProxy>("openvpn", proxy_ns, UNDERLAY_HOST, std::string(UNDERLAY_HOST) + ":1194", 1,
                                                proxy_cpus, 3);
    wg_proxy = std::make_unique<PathProxy>("wg", proxy_ns, UNDERLAY_HOST, std::string(UNDERLAY_HOST) + ":51820", 1, proxy_cpus, 4);
    auto started_openvpn = vpn_baseline::OpenVpnTunnel::start({.client_netns_fd = device_ns,
                                                               .server_underlay_address = UNDERLAY_HOST,
                                                               .client_remote = openvpn_proxy->address(),
                                                               .client_routes = {openvpn_target + "/32"}});
    if (!started_openvpn) give_up(started_openvpn.error());
    openvpn = std::move(*started_openvpn);
    auto started_wg = vpn_baseline::WireGuardTunnel::start({.client_netns_fd = device_ns,
                                                            .server_underlay_address = UNDERLAY_HOST,
                                                            .client_remote = wg_proxy->address(),
                                                            .client_routes = {wg_target + "/32"}});
    if (!started_wg) give_up(started_wg.error());
    wireguard = std::move(*started_wg);
  }

  // The tunnels before their proxies.
  void stop() {
    wireguard.reset();
    openvpn.reset();
    wg_proxy.reset();
    openvpn_proxy.reset();
  }
};

}  // namespace main_road_bench
