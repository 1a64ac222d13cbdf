#pragma once
// One OpenVPN tunnel between two network namespaces, as a user would set it up: UDP,
// AES-256-GCM on the data channel, TLS 1.3 with certificates of a throw-away test CA on the
// control channel, point to point. The server listens on its namespace's underlay address;
// the client's routes send the given networks through the tunnel. Both processes end when
// the object goes (or with the thread that started them).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vpn_baseline {

struct OpenVpnOptions {
  int server_netns_fd = -1;  // -1: the caller's namespace
  int client_netns_fd = -1;
  std::string server_underlay_address;  // where the server listens (UDP 1194)
  // Where the client sends instead, as "address:port" (an impairment proxy in between);
  // empty: the server's own address.
  std::string client_remote = {};
  std::string server_tunnel_address = "10.8.0.1";
  std::string client_tunnel_address = "10.8.0.2";
  // Networks the client routes through the tunnel ("192.168.77.0/24").
  std::vector<std::string> client_routes = {};
  std::chrono::milliseconds start_limit = std::chrono::seconds(60);
};

class OpenVpnTunnel {
 public:
  // Ready once the client reports its data channel with AES-256-GCM.
  static std::expected<std::unique_ptr<OpenVpnTunnel>, std::string> start(OpenVpnOptions options);
  ~OpenVpnTunnel();
  OpenVpnTunnel(const OpenVpnTunnel&) = delete;
  OpenVpnTunnel& operator=(const OpenVpnTunnel&) = delete;

  // The two openvpn processes (server, client), for a benchmark's CPU figures.
  std::vector<pid_t> processes() const;
  // Both ends' logs, for a failing test's message.
  std::string logs() const;

 private:
  struct Processes;
  explicit OpenVpnTunnel(std::unique_ptr<Processes> processes);
  std::unique_ptr<Processes> processes_;
};

}  // namespace vpn_baseline
