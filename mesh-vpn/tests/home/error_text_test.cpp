// The owner-facing texts of the engine's error type.

#include <gtest/gtest.h>

#include "mesh_vpn/error.hpp"

namespace mesh_vpn {
namespace {

// Pins the exact wording that to_string and debug_string give for the engine's errors, so a
// changed text fails here. The first test walks a table that pairs one built error with its whole
// expected string. The second covers the longer kernel forwarding texts, both wrapped in VpnError
// and bare, and two debug renderings. Comparison is by full equality, so punctuation and spacing
// count too.
TEST(VpnErrorText, RendersEachVariantWithItsPrefix) {
  using home::HomeRejectionReason;
  // A row whose factory takes no argument expects a fixed sentence. The io row expects the error
  // code's own message with no prefix, so that text comes from the standard library and not from
  // the engine.
  const std::pair<VpnError, std::string> cases[] = {
      {VpnError::config("x"), "configuration error: x"},
      {VpnError::identity("/tmp/k", "m"), "identity error at /tmp/k: m"},
      {VpnError::mesh("m"), "mesh transport error: m"},
      {VpnError::relay_readiness_timeout("d"), "mesh relay readiness timed out: d"},
      {VpnError::connection_timeout("a:1"), "connection to a:1 timed out"},
      {VpnError::home_unavailable(),
       "Home is not responding. Check that your home host is running and connected."},
      {VpnError::home_readmission_required(), "Home authorization needs to be renewed"},
      {VpnError::home_network_policy_ended("t"), "Home network policy ended: t"},
      {VpnError::home_route_overlap(), "Home route overlaps the current network"},
      {VpnError::protocol("p"), "VPN protocol error: p"},
      {VpnError::packet("p"), "IP packet rejected: p"},
      {VpnError::security("s"), "security validation failed: s"},
      {VpnError::home_rejected(HomeRejectionReason::plain(HomeRejectionReason::Kind::Busy), "slow down"),
       "Home admission refused: slow down"},
      {VpnError::tun("t"), "TUN device error: t"},
      {VpnError::route("r"), "route error: r"},
      {VpnError::state("s"), "service state error: s"},
      {VpnError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "No such file or directory"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

TEST(VpnErrorText, KernelForwardingTextsNameTheFallbackSetting) {
  using K = KernelForwardingError;
  // Shared tail of the three texts that offer a fallback. The cleanup text further down ends with
  // its own detail instead.
  const std::string s = "host_forwarding = \"userspace\"";
  EXPECT_EQ(
      to_string(
          VpnError::kernel_forwarding({K::FirewallBlocksForwarding{ForwardingFirewall::Nftables, "en0"}})),
      "kernel host forwarding through en0 is blocked by an nftables forward chain with a drop policy; allow "
      "forwarding through en0 in that firewall or select " +
          s);
  EXPECT_EQ(
      to_string(VpnError::kernel_forwarding({K::MissingCapability{LinuxCapability::NetAdmin, "denied"}})),
      "kernel host forwarding requires the effective capability CAP_NET_ADMIN: denied; grant it or select " +
          s);
  // The bare error renders without VpnError around it, and the wrapped cases above show that
  // wrapping adds no prefix.
  EXPECT_EQ(to_string(K{K::UnsupportedPlatform{}}),
            "kernel host forwarding is not available on this platform; select " + s);
  EXPECT_EQ(to_string(K{K::WindowsCleanup{"busy"}}), "Windows native forwarding cleanup failed: busy");
  // The debug form quotes strings and names the fields. In the second case the denial appears
  // inside Some, so the reason holds it as an optional value.
  EXPECT_EQ(debug_string(VpnError::identity("/tmp/k", "m")), "Identity { path: \"/tmp/k\", message: \"m\" }");
  EXPECT_EQ(debug_string(VpnError::home_rejected(
                home::HomeRejectionReason::access_denied(home::HomeAccessDenial::DeviceNotAllowed), "no")),
            "HomeRejected { reason: AccessDenied(Some(DeviceNotAllowed)), message: \"no\" }");
}

}  // namespace
}  // namespace mesh_vpn
