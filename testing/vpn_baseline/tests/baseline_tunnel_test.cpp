// Each baseline tunnel carries a TCP connection from the client's namespace to a listener on
// the server's side of the tunnel, and names the processes whose CPU a benchmark counts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <memory>
#include <string>

#include "home_lan/process.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"
#include "vpn_baseline/openvpn_tunnel.hpp"
#include "vpn_baseline/wireguard_tunnel.hpp"

namespace vpn_baseline {
namespace {

namespace process = home_lan::process;
using namespace std::chrono_literals;

// A started baseline, whatever its kind.
struct Started {
  std::shared_ptr<void> tunnel;
  std::vector<pid_t> processes;
  std::function<std::string()> logs;
};
// `remote`: where the client sends ("address:port"), empty for the server itself.
using Starter = std::function<std::expected<Started, std::string>(int client_netns, const std::string& underlay,
                                                                  const std::string& remote)>;

template <typename Tunnel>
std::expected<Started, std::string> started(std::expected<std::unique_ptr<Tunnel>, std::string> tunnel) {
  if (!tunnel) return std::unexpected(tunnel.error());
  std::shared_ptr<Tunnel> held(std::move(*tunnel));
  return Started{held, held->processes(), [held] { return held->logs(); }};
}

struct BaselineCase {
  const char* name;
  // Each case's own underlay link and network: the last case's goes only with its namespace,
  // a little after that case ends.
  const char* link;
  const char* underlay;  // the first three bytes of a /24
  const char* server_tunnel_address;
  Starter start;
  int through_proxy_to = 0;  // the server's port: the impairment proxy sits between the ends
};

std::expected<Started, std::string> start_openvpn(int client_netns, const std::string& underlay,
                                                  const std::string& remote) {
  return started(OpenVpnTunnel::start(
      {.client_netns_fd = client_netns, .server_underlay_address = underlay, .client_remote = remote}));
}

std::expected<Started, std::string> start_wireguard(int client_netns, const std::string& underlay,
                                                    const std::string& remote) {
  return started(WireGuardTunnel::start(
      {.client_netns_fd = client_netns, .server_underlay_address = underlay, .client_remote = remote}));
}

const BaselineCase BASELINES[] = {
    {"OpenVpn", "vbo", "198.18.1", "10.8.0.1", start_openvpn},
    {"WireGuardGo", "vbw", "198.18.2", "10.9.0.1", start_wireguard},
    {"OpenVpnThroughAProxy", "vpo", "198.18.3", "10.8.0.1", start_openvpn, 1194},
    {"WireGuardGoThroughAProxy", "vpw", "198.18.4", "10.9.0.1", start_wireguard, 51820},
};

// The impairment proxy's tool listening beside the server, and the address it printed.
struct ProxyTool {
  std::optional<process::Child> child;
  std::filesystem::path output;
  std::string address;
};

ProxyTool start_proxy(const std::string& underlay, int server_port, const std::filesystem::path& folder) {
  ProxyTool tool;
  tool.output = folder / "proxy.log";
  auto child = process::Child::spawn({.argv = {UDP_IMPAIR_PROXY, "--target", underlay + ":" + std::to_string(server_port),
                                               "--listen", underlay + ":0", "--delay", "2ms"},
                                      .output = tool.output});
  if (!child) return tool;
  tool.child.emplace(std::move(*child));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = process::read_text(tool.output);
    const auto at = text.find("listening on ");
    const auto comma = text.find(',', at);
    if (at != std::string::npos && comma != std::string::npos) {
      tool.address = text.substr(at + 13, comma - at - 13);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return tool;
}

class BaselineTunnel : public testing::TestWithParam<BaselineCase> {};

TEST_P(BaselineTunnel, CarriesATcpConnectionFromTheClientsNamespace) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const BaselineCase& baseline = GetParam();
  test_support::TemporaryFolder folder("baseline-test-");
  auto holder = process::Child::spawn(
      {.argv = {"/bin/sleep", "600"}, .output = folder / "holder.log", .new_netns = true});
  ASSERT_TRUE(holder) << holder.error().text;
  const std::string pid = std::to_string(holder->pid());
  const int client_netns = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(client_netns, 0);
  const auto here = [&](std::string command) {
    return process::run({.argv = {"/bin/sh", "-c", std::move(command)}, .output = folder / "setup.log"}, 30s);
  };
  const auto there = [&](std::string command) {
    return process::run(
        {.argv = {"/bin/sh", "-c", std::move(command)}, .output = folder / "setup.log", .netns_fd = client_netns}, 30s);
  };
  const std::string link = baseline.link;
  const std::string underlay = baseline.underlay;
  ASSERT_TRUE(here("ip link add " + link + "0 type veth peer name " + link + "1 netns " + pid + " && ip addr add " +
                   underlay + ".1/24 dev " + link + "0 && ip link set " + link + "0 up"));
  ASSERT_TRUE(there("ip link set lo up && ip addr add " + underlay + ".2/24 dev " + link + "1 && ip link set " + link +
                    "1 up"));

  ProxyTool proxy;
  if (baseline.through_proxy_to != 0) {
    proxy = start_proxy(underlay + ".1", baseline.through_proxy_to, folder.path());
    ASSERT_FALSE(proxy.address.empty()) << process::read_text(proxy.output);
  }
  auto tunnel = baseline.start(client_netns, underlay + ".1", proxy.address);
  ASSERT_TRUE(tunnel) << tunnel.error();
  ASSERT_EQ(tunnel->processes.size(), 2U);
  for (const pid_t process : tunnel->processes) {
    EXPECT_EQ(::access(("/proc/" + std::to_string(process) + "/stat").c_str(), R_OK), 0) << process;
  }

  // The case before this one used the same tunnel address and port; its connection may still
  // linger (its tunnel went before the last ACK could), which only SO_REUSEADDR lets us bind past.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5001);
  ::inet_pton(AF_INET, baseline.server_tunnel_address, &address.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto sent = there(std::string("exec bash -c 'echo through-the-tunnel > /dev/tcp/") + baseline.server_tunnel_address +
                    "/5001'");
  ASSERT_TRUE(sent) << sent.error() << tunnel->logs();
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  char text[64] = {};
  const ssize_t got = ::recv(connection, text, sizeof text - 1, MSG_WAITALL);
  EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0), "through-the-tunnel\n");
  ::close(connection);
  ::close(listener);
  ::close(client_netns);
  if (proxy.child) {
    // Everything went through the proxy: on SIGTERM it counts what it carried each way.
    proxy.child->stop(10s);
    const std::string counts = process::read_text(proxy.output);
    unsigned long long offered = 0;
    const auto at = counts.find("toward-target offered=");
    ASSERT_NE(at, std::string::npos) << counts;
    EXPECT_EQ(std::sscanf(counts.c_str() + at, "toward-target offered=%llu", &offered), 1);
    EXPECT_GT(offered, 0u) << counts;
  }
}

INSTANTIATE_TEST_SUITE_P(Baselines, BaselineTunnel, testing::ValuesIn(BASELINES),
                         [](const testing::TestParamInfo<BaselineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vpn_baseline
