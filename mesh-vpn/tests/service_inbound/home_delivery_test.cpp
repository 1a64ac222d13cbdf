// A Home host's delivery of one batch: each packet parsed, held to the sender's Home
// admission and written into its lease's forwarder stack, every refusal one drop (and a line,
// at most one a second), the rest of the batch delivered and counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../home_authorization/authorization_fixtures.hpp"
#include "../packet/packet_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "packet/ip_packet.hpp"
#include "service/inbound/home_delivery.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::inbound {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
namespace packets = packet::testing;

// The forwarder stacks: records what was written, refuses packets to one address.
class RecordingSink final : public HomePacketSink {
 public:
  std::vector<std::string> written;
  std::function<void()> after_write;
  rt::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle,
                                 std::vector<std::uint8_t> bytes) override {
    const auto parsed = packet::IpPacket::parse(bytes, 1500);
    const std::string destination = platform::net::to_string(parsed->destination());
    if (destination == "192.168.1.66") co_return std::unexpected(VpnError::security("Home forwarder is not current"));
    written.push_back(destination);
    if (after_write) after_write();
    co_return VpnResult<void>();
  }
};

TEST(HomeDelivery, EachPacketIsDeliveredOrRefusedOnItsOwnAndTheDeliveredAreCounted) {
  test_support::CapturedLog log("mesh_vpn::service=warn");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    auto admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                           admission::HomePasswordAccess::disabled(), rt::clock());
    const std::string device = admission::fixtures::identity(1);
    auto built = admission::fixtures::home_lease(
        device, admission->address_pool(), 0, admission->now_milliseconds(),
        {.clock = &rt::clock(), .routes = {platform::net::parse_net("192.168.1.0/24").value()}});
    CO_ASSERT_TRUE(built.has_value());
    auto admitting = admission::fixtures::admit(*admission, built->entry);
    co_await std::move(admitting);
    const std::string tunnel = platform::net::to_string(built->authorization.admission().tunnel_ip);

    auto sink = std::make_shared<RecordingSink>();
    auto telemetry = telemetry::Telemetry::create(rt::clock());
    const HomeDelivery delivery{admission, std::make_shared<home_authorization::testing::FakeEndpointPool>(), sink,
                                telemetry, 1500};
    const auto to = [&](const std::string& source, const std::string& destination) {
      return packets::ipv4(source, destination, 17, packets::udp(40000, 9999));
    };
    const std::vector<std::vector<std::uint8_t>> batch = {
        to(tunnel, "192.168.1.5"),
        std::vector<std::uint8_t>(24, 0x11),  // no IP packet
        to("10.77.0.200", "192.168.1.5"),     // another device's address
        to(tunnel, "192.168.2.5"),            // outside the admitted routes
        to(tunnel, "192.168.1.66"),           // its forwarder is gone
        to(tunnel, "192.168.1.7"),
    };
    const auto payload = protocol::encode(batch).value();
    mesh::ReceivedPayload item{.sender = device, .payload = payload, .endpoint = built->endpoint};
    const auto views = protocol::decode(item.payload).value();
    auto delivering = deliver_home_batch(delivery, item, views, built->entry);
    co_await std::move(delivering);

    EXPECT_EQ(sink->written, (std::vector<std::string>{"192.168.1.5", "192.168.1.7"}));
    const auto counters = telemetry->snapshot();
    EXPECT_EQ(counters.packets_received, 2u);
    EXPECT_EQ(counters.bytes_received, batch[0].size() + batch[5].size());
    EXPECT_EQ(counters.dropped, 4u);

    // A classic lease has no Home part: the batch is one silent drop.
    auto classic = admission::fixtures::classic_lease(admission::fixtures::identity(2), 9, 1, 0);
    auto refusing = deliver_home_batch(delivery, item, views, classic);
    co_await std::move(refusing);
    EXPECT_EQ(telemetry->snapshot().dropped, 5u);
  });
  // The second policy refusal of the batch is counted, not written: one line a second.
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) lines.push_back(line.substr(0, line.find(" error=")));
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN mesh_vpn::service remote tunnel packet dropped",
                                             "WARN mesh_vpn::service remote tunnel policy drop",
                                             "WARN mesh_vpn::service Home packet delivery rejected"}));
}

// A device that sends nothing but refused packets (SYNs to a destination its admission does
// not route) costs one counted drop each and a line a second, which carries the count of those
// it held back.
TEST(HomeDelivery, AFloodOfRefusedPacketsWritesALineASecondWithTheCountHeldBack) {
  test_support::CapturedLog log("mesh_vpn::service=warn");
  const auto policy_lines = [&] {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.starts_with("WARN mesh_vpn::service remote tunnel policy drop")) found.push_back(line);
    }
    return found;
  };
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t refused = 0;
  test_support::run_current_thread([&]() -> rt::Task<void> {
    auto admission =
        admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                              admission::HomePasswordAccess::disabled(), rt::clock());
    const std::string device = admission::fixtures::identity(1);
    auto built = admission::fixtures::home_lease(
        device, admission->address_pool(), 0, admission->now_milliseconds(),
        {.clock = &rt::clock(), .routes = {platform::net::parse_net("192.168.1.0/24").value()}});
    CO_ASSERT_TRUE(built.has_value());
    auto admitting = admission::fixtures::admit(*admission, built->entry);
    co_await std::move(admitting);
    const std::string tunnel = platform::net::to_string(built->authorization.admission().tunnel_ip);
    auto telemetry = telemetry::Telemetry::create(rt::clock());
    const HomeDelivery delivery{admission, std::make_shared<home_authorization::testing::FakeEndpointPool>(),
                                std::make_shared<RecordingSink>(), telemetry, 1500};
    const std::vector<std::vector<std::uint8_t>> batch(
        protocol::BATCH_PACKETS_MAX, packets::ipv4(tunnel, "192.168.2.5", 6, packets::tcp(40000, 443, 0x02)));
    const auto payload = protocol::encode(batch).value();
    mesh::ReceivedPayload item{.sender = device, .payload = payload, .endpoint = built->endpoint};
    const auto views = protocol::decode(item.payload).value();
    // Until a line with the count held back has come (a second at least), 2,000 packets at least.
    const auto counted = [&] {
      const auto lines = policy_lines();
      return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" suppressed=") != std::string::npos;
      });
    };
    while (refused < 2000 || (!counted() && std::chrono::steady_clock::now() - started < 30s)) {
      auto delivering = deliver_home_batch(delivery, item, views, built->entry);
      co_await std::move(delivering);
      refused += batch.size();
    }
    EXPECT_EQ(telemetry->snapshot().dropped, refused);
  });
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const auto lines = policy_lines();
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count()) + 2) << refused << " refused";
  std::uint64_t held_back = 0;
  for (const auto& line : lines) {
    EXPECT_NE(line.find("error=IP packet rejected: Home packet is outside its admitted routes"),
              std::string::npos)
        << line;
    if (const auto at = line.find(" suppressed="); at != std::string::npos)
      held_back += std::stoull(line.substr(at + 12));
  }
  EXPECT_GT(held_back, 0u);
  EXPECT_LE(held_back, refused);
}

class HeldClientAuthorization final : public ClientAuthorizationSource {
 public:
  std::optional<home::ClientAuthorization> held;
  std::optional<home::ClientAuthorization> current() const override { return held; }
};

TEST(HomeDelivery, AClientDeliversItsGatewaysPacketsOnlyUnderItsCurrentAuthorization) {
  test_support::CapturedLog log("mesh_vpn::service=warn");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    const auto endpoint = home_authorization::testing::endpoint(rt::now() + std::chrono::hours(1), 3);
    const auto admitted = packets::home_admission(mesh_vpn::home::HomeDnsPolicyKind::StrictHome);
    const auto authorization = home::ClientAuthorization::bind(
        home_authorization::HomeAuthorizationHandle::create(admitted, endpoint, true, rt::clock()));
    auto source = std::make_shared<HeldClientAuthorization>();
    source->held = authorization;
    auto sink = std::make_shared<RecordingSink>();
    auto telemetry = telemetry::Telemetry::create(rt::clock());
    const ClientHomeDelivery delivery{source, std::make_shared<home_authorization::testing::FakeEndpointPool>(), sink,
                                      telemetry, 1500};
    const std::string tunnel = platform::net::to_string(admitted.tunnel_ip);
    const auto from_home = [](const std::string& destination) {
      return packets::ipv4("192.168.1.5", destination, 17, packets::udp(9999, 40000));
    };
    // A readmission replaces the authorization after the first write: the rest of the batch
    // came under the old one.
    sink->after_write = [&] {
      source->held = home::ClientAuthorization::bind(
          home_authorization::HomeAuthorizationHandle::create(admitted, endpoint, true, rt::clock()));
    };
    const std::vector<std::vector<std::uint8_t>> batch = {from_home("10.77.0.200"), from_home(tunnel),
                                                          from_home(tunnel)};
    const auto payload = protocol::encode(batch).value();
    const mesh::ReceivedPayload item{.sender = "gateway", .payload = payload, .endpoint = endpoint};
    const auto views = protocol::decode(item.payload).value();
    auto delivering = deliver_client_home_batch(delivery, item, views);
    co_await std::move(delivering);
    EXPECT_EQ(sink->written, std::vector<std::string>{tunnel});
    EXPECT_EQ(telemetry->snapshot().dropped, 2u);
    EXPECT_EQ(telemetry->snapshot().packets_received, 1u);
    // Without an authorization the batch is one drop.
    source->held.reset();
    auto missing = deliver_client_home_batch(delivery, item, views);
    co_await std::move(missing);
    EXPECT_EQ(telemetry->snapshot().dropped, 3u);
  });
  // The second refusal of the batch is counted, not written: one line a second.
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) lines.push_back(line.substr(line.find("error=")));
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"error=IP packet rejected: Home packet has an incorrect tunnel address"}));
}

}  // namespace
}  // namespace mesh_vpn::service::inbound
