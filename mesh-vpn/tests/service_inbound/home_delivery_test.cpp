// A Home host's delivery of one batch: each packet parsed, held to the sender's Home
// admission and written into its lease's forwarder stack, every refusal one drop (and a line,
// at most one a second), the rest of the batch delivered and counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../home_authorization/authorization_fixtures.hpp"
#include "../packet/packet_fixtures.hpp"
#include "../../../relay-lib/tests/transport/peer_session_mesh.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "packet/ip_packet.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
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

// The mesh pool's binding over a real peer-session manager: an endpoint binds while it is the
// live receive session of the peer that owns it.
class ManagerEndpoints final : public home_authorization::HomeEndpointBinder {
 public:
  explicit ManagerEndpoints(std::shared_ptr<relay_lib::transport::peer_authentication::PeerSessionManager> manager)
      : manager_(std::move(manager)) {}

  VpnResult<home_authorization::BoundAuthenticatedEndpoint> bind_home_endpoint(
      std::string_view peer, const home_authorization::AuthenticatedEndpoint& endpoint) const override {
    auto session = manager_->receiver(endpoint.session_id);
    if (!session || relay_lib::crypto::AsymCrypt::verifying_key_to_string((*session)->state().owner()) != peer ||
        (*session)->state().expires() != endpoint.expires_at) {
      return std::unexpected(home_authorization::testing::endpoint_refused());
    }
    return home_authorization::BoundAuthenticatedEndpoint(endpoint, manager_, std::move(*session), live_.second);
  }
  VpnResult<void> validate_bound_home_endpoint(const home_authorization::BoundAuthenticatedEndpoint& bound) const override {
    auto session = manager_->receiver(bound.endpoint().session_id);
    if (!session || *session != bound.session()) return std::unexpected(home_authorization::testing::endpoint_refused());
    return {};
  }

 private:
  std::shared_ptr<relay_lib::transport::peer_authentication::PeerSessionManager> manager_;
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> live_ = rt::watch::channel<bool>(true);
};

// The endpoint the receiver's payloads over `sent` carry.
home_authorization::AuthenticatedEndpoint received_over(
    const relay_lib::transport::peer_authentication::PeerSessionManager& receiver,
    const relay_lib::transport::peer_authentication::SharedSendSession& sent) {
  const auto session = receiver.receiver(sent->state().session_id()).value();
  home_authorization::AuthenticatedEndpoint endpoint;
  endpoint.expires_at = session->state().expires();
  endpoint.session_id = session->state().session_id();
  endpoint.binding = session->state().binding();
  return endpoint;
}

// A peer session is replaced once it is ten minutes old, when its owner next sends, and the
// receiver retires the old one at once. The batches over the new one are delivered, on a host
// and on a client, without waiting for the next renewal to bind it; a batch over the retired
// one is refused.
TEST(HomeDelivery, BatchesOverAPeersReplacedSessionAreDeliveredAtOnce) {
  namespace peer_auth = relay_lib::transport::peer_authentication;
  for (const bool to_host : {true, false}) {
    SCOPED_TRACE(to_host ? "a device's batches to its host" : "a host's batches to its device");
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      peer_auth::test::PeerSessionMesh sessions;
      auto& sender = sessions.add(1);
      auto& receiver = sessions.add(2);
      auto transport = sessions.transport(sender);
      auto first_setup = sender.manager->ensure_sender(transport, receiver.text);
      const auto first = co_await std::move(first_setup);
      CO_ASSERT_TRUE(first.has_value());
      const auto endpoints = std::make_shared<ManagerEndpoints>(receiver.manager);
      auto sink = std::make_shared<RecordingSink>();
      auto telemetry = telemetry::Telemetry::create(rt::clock());

      // The receiver's authorization, bound by the admission to the first session, and a
      // batch of one packet over a given session.
      std::optional<home_authorization::HomeAuthorizationHandle> authorization;
      auto admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                             admission::HomePasswordAccess::disabled(), rt::clock());
      std::optional<admission::fixtures::BuiltHomeLease> lease;
      auto client_source = std::make_shared<HeldClientAuthorization>();
      std::vector<std::uint8_t> packet;
      if (to_host) {
        lease = admission::fixtures::home_lease(
            sender.text, admission->address_pool(), 0, admission->now_milliseconds(),
            {.clock = &rt::clock(), .routes = {platform::net::parse_net("192.168.1.0/24").value()}});
        CO_ASSERT_TRUE(lease.has_value());
        auto admitting = admission::fixtures::admit(*admission, lease->entry);
        co_await std::move(admitting);
        authorization = lease->authorization;
        CO_ASSERT_TRUE(authorization->bind_endpoint(received_over(*receiver.manager, *first)).has_value());
        packet = packets::ipv4(platform::net::to_string(authorization->admission().tunnel_ip), "192.168.1.5", 17,
                               packets::udp(40000, 9999));
      } else {
        const auto admitted = packets::home_admission(mesh_vpn::home::HomeDnsPolicyKind::StrictHome);
        authorization = home_authorization::HomeAuthorizationHandle::create(
            admitted, received_over(*receiver.manager, *first), true, rt::clock());
        client_source->held = home::ClientAuthorization::bind(*authorization);
        packet = packets::ipv4("192.168.1.5", platform::net::to_string(admitted.tunnel_ip), 17,
                               packets::udp(9999, 40000));
      }
      const HomeDelivery host_delivery{admission, endpoints, sink, telemetry, 1500};
      const ClientHomeDelivery client_delivery{client_source, endpoints, sink, telemetry, 1500};
      const auto payload = protocol::encode(std::vector<std::vector<std::uint8_t>>{packet}).value();
      const auto views = protocol::decode(payload).value();
      const auto deliver = [&](home_authorization::AuthenticatedEndpoint endpoint) -> rt::Task<void> {
        const mesh::ReceivedPayload item{.sender = sender.text, .payload = payload, .endpoint = endpoint};
        if (to_host) {
          auto delivering = deliver_home_batch(host_delivery, item, views, lease->entry);
          co_await std::move(delivering);
        } else {
          auto delivering = deliver_client_home_batch(client_delivery, item, views);
          co_await std::move(delivering);
        }
      };
      const auto first_endpoint = received_over(*receiver.manager, *first);
      auto before = deliver(first_endpoint);
      co_await std::move(before);
      CO_ASSERT_EQ(sink->written.size(), 1u);

      // Renewals keep the authorization live, over the first session, until it is replaced.
      const platform::Instant replaced_at = rt::now() + peer_auth::SEND_LIFETIME;
      while (rt::now() < replaced_at) {
        co_await rt::sleep(std::chrono::seconds(10));
        CO_ASSERT_TRUE(authorization->refresh().has_value());
        if (lease) {
          auto renewing = admission->refresh_if_current(lease->entry);
          CO_ASSERT_TRUE((co_await std::move(renewing)).has_value());
        }
      }
      auto second_setup = sender.manager->ensure_sender(transport, receiver.text);
      const auto second = co_await std::move(second_setup);
      CO_ASSERT_TRUE(second.has_value());
      CO_ASSERT_TRUE(*second != *first);

      auto after = deliver(received_over(*receiver.manager, *second));
      co_await std::move(after);
      EXPECT_EQ(sink->written.size(), 2u);
      auto retired = deliver(first_endpoint);
      co_await std::move(retired);
      EXPECT_EQ(sink->written.size(), 2u);
      EXPECT_EQ(telemetry->snapshot().dropped, 1u);
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::service::inbound
