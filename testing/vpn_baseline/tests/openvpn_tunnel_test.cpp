// The baseline tunnel carries a TCP connection from the client's namespace to a listener on
// the server's side of the tunnel.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "home_lan/process.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"
#include "vpn_baseline/openvpn_tunnel.hpp"

namespace vpn_baseline {
namespace {

namespace process = home_lan::process;
using namespace std::chrono_literals;

// Builds two network namespaces on one machine, joined by a veth pair, and sends one line through
// an OpenVPN tunnel laid over it. The order matters: the underlay must be up before the tunnel
// starts, and the tunnel before the listener binds its address.
TEST(OpenVpnTunnel, CarriesATcpConnectionFromTheClientsNamespace) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder folder("openvpn-test-");
  // The sleeping child exists only to own the client's namespace; its pid names that namespace for
  // the open and for ip below.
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
  ASSERT_TRUE(here("ip link add vb0 type veth peer name vb1 netns " + pid +
                   " && ip addr add 198.18.0.1/24 dev vb0 && ip link set vb0 up"));
  ASSERT_TRUE(there("ip link set lo up && ip addr add 198.18.0.2/24 dev vb1 && ip link set vb1 up"));

  auto tunnel = OpenVpnTunnel::start({.client_netns_fd = client_netns, .server_underlay_address = "198.18.0.1"});
  ASSERT_TRUE(tunnel) << tunnel.error();

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5001);
  ::inet_pton(AF_INET, "10.8.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // /dev/tcp is a bash feature, hence bash inside sh. The client can finish before accept runs,
  // because the kernel completes the handshake and queues the bytes for the listening socket.
  auto sent = there("exec bash -c 'echo through-the-tunnel > /dev/tcp/10.8.0.1/5001'");
  ASSERT_TRUE(sent) << sent.error() << (*tunnel)->logs();
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  char text[64] = {};
  // MSG_WAITALL gathers split segments until the client's close ends the stream: 19 bytes with
  // echo's newline, out of 63 asked for.
  const ssize_t got = ::recv(connection, text, sizeof text - 1, MSG_WAITALL);
  EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0), "through-the-tunnel\n");
  ::close(connection);
  ::close(listener);
  ::close(client_netns);
}

}  // namespace
}  // namespace vpn_baseline
