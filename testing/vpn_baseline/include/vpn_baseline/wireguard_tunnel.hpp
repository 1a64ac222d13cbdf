#pragma once
// One WireGuard tunnel in user space (Debian's wireguard-go, configured with wg) between two
// network namespaces: a fresh key pair for each end, the server listening on its namespace's
// underlay address, point-to-point tunnel addresses, and the client's routes sending the given
// networks through the tunnel. Both processes end when the object goes (or with the thread
// that started them). Keys stay in files of a private temporary folder, never on a command
// line.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vpn_baseline {

struct WireGuardOptions {
  int server_netns_fd = -1;  // -1: the caller's namespace
  int client_netns_fd = -1;
  std::string server_underlay_address;  // where the server listens (UDP 51820)
  // The client's endpoint instead, as "address:port" (an impairment proxy in between);
  // empty: the server's own address.
  std::string client_remote = {};
  std::string server_tunnel_address = "10.9.0.1";
  std::string client_tunnel_address = "10.9.0.2";
  // Networks the client routes through the tunnel ("192.168.77.0/24").
  std::vector<std::string> client_routes = {};
  std::chrono::milliseconds start_limit = std::chrono::seconds(30);
};

class WireGuardTunnel {
 public:
  // Ready once both interfaces are up with their keys, peers and routes; the first packet
  // makes the handshake.
  static std::expected<std::unique_ptr<WireGuardTunnel>, std::string> start(WireGuardOptions options);
  ~WireGuardTunnel();
  WireGuardTunnel(const WireGuardTunnel&) = delete;
  WireGuardTunnel& operator=(const WireGuardTunnel&) = delete;

  // The two wireguard-go processes (server, client), for a benchmark's CPU figures.
  std::vector<pid_t> processes() const;
  // Both ends' logs and the configuration steps' output, for a failing test's message.
  std::string logs() const;

 private:
  struct Processes;
  explicit WireGuardTunnel(std::unique_ptr<Processes> processes);
  std::unique_ptr<Processes> processes_;
};

}  // namespace vpn_baseline
