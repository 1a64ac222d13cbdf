// A plain gateway's delivery of one batch: each packet's source held to the lease, its
// destination's kind to the lease's forwarding rights, every refusal one drop and one line,
// the delivered packets counted; and which destinations are public.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../packet/packet_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/classic/delivery.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::classic {
namespace {

namespace rt = platform::runtime;
namespace packets = packet::testing;

TEST(ClassicDelivery, PublicDestinationsAreThoseOutsideThePrivateAndSpecialRanges) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"8.8.8.8", true},       {"10.1.2.3", false},   {"127.0.0.1", false},      {"172.20.0.1", false},
      {"172.32.0.1", true},    {"192.168.9.9", false}, {"169.254.1.1", false},   {"224.0.0.251", false},
      {"255.255.255.255", false}, {"2001:db8::1", true}, {"::1", false},         {"fd00::1", false},
      {"fe80::1", false},      {"ff02::fb", false},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(is_public_destination(platform::net::parse_ip(address).value()), expected) << address;
  }
}

class RecordingGatewaySink final : public GatewayPacketSink {
 public:
  std::vector<std::string> written;
  rt::Task<VpnResult<void>> send(std::vector<std::uint8_t> bytes) override {
    const std::string destination = platform::net::to_string(packet::IpPacket::parse(bytes, 1500)->destination());
    if (destination == "192.168.1.66") co_return std::unexpected(VpnError::state("userspace gateway cancelled"));
    written.push_back(destination);
    co_return VpnResult<void>();
  }
};

TEST(ClassicDelivery, EachPacketIsDeliveredOrRefusedOnItsOwnAndTheDeliveredAreCounted) {
  test_support::CapturedLog log("mesh_vpn::service::classic=warn");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    // A LAN-only host: traffic to public destinations is not the device's to send.
    auto admission = admission::GatewayAdmission::assemble(
        admission::fixtures::gateway_config({}, true, config::HostAccessMode::LanOnly), true, nullptr,
        admission::HomePasswordAccess::disabled(), rt::clock());
    auto lease =
        admission::fixtures::classic_lease(admission::fixtures::identity(1), 5, 0, admission->now_milliseconds());
    auto admitting = admission::fixtures::admit(*admission, lease);
    co_await std::move(admitting);
    auto sink = std::make_shared<RecordingGatewaySink>();
    auto telemetry = telemetry::Telemetry::create(rt::clock());
    const ClassicDelivery delivery{admission, sink, telemetry, 1500};
    const auto to = [](const std::string& source, const std::string& destination) {
      return packets::ipv4(source, destination, 17, packets::udp(40000, 9999));
    };
    const std::vector<std::vector<std::uint8_t>> batch = {
        to("10.77.0.5", "192.168.1.5"),
        to("10.77.0.9", "192.168.1.5"),  // another device's address
        std::vector<std::uint8_t>(24, 0x11),
        to("10.77.0.5", "172.32.0.1"),  // public
        to("10.77.0.5", "192.168.1.66"),
        to("10.77.0.5", "172.20.0.1"),
    };
    const auto payload = protocol::encode(batch).value();
    const auto views = protocol::decode(payload).value();
    auto delivering = deliver_batch(delivery, views, lease);
    co_await std::move(delivering);
    EXPECT_EQ(sink->written, (std::vector<std::string>{"192.168.1.5", "172.20.0.1"}));
    const auto counters = telemetry->snapshot();
    EXPECT_EQ(counters.packets_received, 2u);
    EXPECT_EQ(counters.bytes_received, batch[0].size() + batch[5].size());
    EXPECT_EQ(counters.dropped, 4u);
  });
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    lines.push_back(line.starts_with("WARN mesh_vpn::service::classic remote tunnel packet dropped")
                        ? line.substr(0, line.find(" error="))
                        : line);
  }
  // The second policy refusal is counted, not written: one line a second.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "WARN mesh_vpn::service::classic remote tunnel policy drop error=security validation failed: "
          "source 10.77.0.9 is outside the client lease",
          "WARN mesh_vpn::service::classic remote tunnel packet dropped",
          "WARN mesh_vpn::service::classic VPN gateway packet delivery failed error=service state error: "
          "userspace gateway cancelled"}));
}

}  // namespace
}  // namespace mesh_vpn::service::classic
