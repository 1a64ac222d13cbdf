// Two mesh pools, a host and a client, on one test relay over loopback QUIC: each starts and
// becomes ready, an admission request and its answer cross the mesh through the pools'
// dispatch onto the control lanes (leaving and settling the client's admission evidence),
// packet data reaches the data lane, a received endpoint binds only to its own sender, and
// after shutdown the pool refuses every send and endpoint check.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "../home_authorization/authorization_fixtures.hpp"
#include "live_pools.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/peer_access.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_relay/network_config.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: a loaded machine under a sanitizer is slow, and these wait for events.
constexpr platform::Duration LIVE_EVENT_LIMIT = 90s;

using testing::live_pool_start;

std::vector<std::uint8_t> live_tagged_payload(std::string_view identifier, std::string_view text) {
  std::vector<std::uint8_t> bytes = {0, 0, 0, 0};
  bytes.insert(bytes.end(), identifier.begin(), identifier.end());
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// Sends until the mesh has a verified circuit between the two: the first sends fail closed
// while maintenance still plans and verifies it. The pool itself never retries.
rt::Task<VpnResult<CircuitId>> send_until_routed(MeshPool& from, std::string to, std::vector<std::uint8_t> payload,
                                                std::uint8_t admission_kind, bool admission) {
  const platform::Instant end = rt::now() + LIVE_EVENT_LIMIT;
  for (;;) {
    auto sending = admission ? from.send_admission_request(to, payload, admission_kind) : from.send_routed(to, payload);
    auto sent = co_await std::move(sending);
    if (sent || rt::now() >= end) co_return sent;
    co_await rt::sleep(100ms);
  }
}

// A UDP socket on loopback that reads nothing, so a QUIC handshake towards it never ends.
int silent_udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return -1;
  return fd;
}

std::uint16_t udp_port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

rt::Task<std::optional<ReceivedPayload>> next_live_payload(IncomingPayloads& payloads) {
  auto receiving = rt::timeout(LIVE_EVENT_LIMIT, payloads.recv_control_first(true));
  auto received = co_await std::move(receiving);
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

TEST(MeshPoolLiveTest, HostAndClientExchangeControlAndDataThroughThePools) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off,mesh_vpn::mesh=info");
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto host_telemetry = telemetry::Telemetry::create(platform::system_clock());
    auto client_telemetry = telemetry::Telemetry::create(platform::system_clock());

    auto starting = testing::start_live_pools(service, host_telemetry, client_telemetry);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host, host_payloads] = pools->host;
    auto& [client, client_payloads] = pools->client;
    EXPECT_EQ(host_telemetry->connected_relays.load(), 1u);

    // Until the mesh session settles, no further relay is dialled while one is connected.
    auto second_relay = test_relay::TestRelay::start({});
    CO_ASSERT_TRUE(second_relay.has_value());
    const std::string second_address = veltra_proto::to_string((*second_relay)->address());
    auto held_preparing = host->dialer()->prepare_relay(second_address);
    auto held = co_await std::move(held_preparing);
    CO_ASSERT_TRUE(!held.has_value());
    EXPECT_EQ(to_string(held.error()),
              "mesh transport error: relay attachment held until the mesh session settles");
    EXPECT_TRUE(host->attachment()->settle());
    EXPECT_FALSE(host->attachment()->settle()) << "settled already";
    auto settled_preparing = host->dialer()->prepare_relay(second_address);
    auto settled = co_await std::move(settled_preparing);
    EXPECT_TRUE(settled.has_value());

    // A dial under way ends with the hold once the stage is pending again and the relay count
    // is looked at: here towards a socket that never answers, so only the hold can end it.
    const int silent = silent_udp_socket();
    CO_ASSERT_TRUE(silent >= 0);
    const std::string silent_address = "127.0.0.1:" + std::to_string(udp_port_of(silent));
    auto silent_preparing = host->dialer()->prepare_relay(silent_address);
    auto silent_prepared = co_await std::move(silent_preparing);
    CO_ASSERT_TRUE(silent_prepared.has_value());
    auto dialling = rt::spawn(host->dialer()->dial_relay(silent_address, host->engine()->network_config()->quic));
    co_await rt::sleep(50ms);
    host->attachment()->hold();
    host->events()->refresh_relay_count();
    auto dial_timing = rt::timeout(LIVE_EVENT_LIMIT, std::move(dialling));
    auto dialled = co_await std::move(dial_timing);
    ::close(silent);
    CO_ASSERT_TRUE(dialled.has_value() && dialled->has_value() && !dialled->value().has_value());
    EXPECT_EQ(to_string(dialled->value().error()),
              "mesh transport error: relay attachment held until the mesh session settles");
    EXPECT_TRUE(host->attachment()->settle());

    // The client's admission request reaches the host's control lane and leaves evidence.
    auto requesting = send_until_routed(*client, host->identity(), live_tagged_payload("KMVC", "request"), 1, true);
    auto requested = co_await std::move(requesting);
    CO_ASSERT_TRUE(requested.has_value(), to_string(requested.error()));
    EXPECT_TRUE(client->evidence()->ledger().contains(host->identity()));
    auto receiving = next_live_payload(host_payloads);
    auto request = co_await std::move(receiving);
    CO_ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->sender, client->identity());
    EXPECT_EQ(request->payload, live_tagged_payload("KMVC", "request"));

    // The endpoint it came with binds to its sender only.
    EXPECT_TRUE(host->validate_home_endpoint(client->identity(), request->endpoint));
    auto bound = host->bind_home_endpoint(client->identity(), request->endpoint);
    CO_ASSERT_TRUE(bound.has_value());
    EXPECT_TRUE(host->validate_bound_home_endpoint(*bound));
    auto stranger = host->bind_home_endpoint(host->identity(), request->endpoint);
    CO_ASSERT_TRUE(!stranger.has_value());
    EXPECT_EQ(to_string(stranger.error()),
              "security validation failed: Home payload has no matching live authenticated endpoint");

    // Sharing access needs the sharing lanes bound to a gateway; once they are, the gateway
    // and the directory members alone may send live payloads.
    auto unbound = host->set_sharing_access({client->identity()});
    CO_ASSERT_TRUE(!unbound.has_value());
    EXPECT_EQ(to_string(unbound.error()), "service state error: Home sharing lanes are not bound to the gateway");
    CO_ASSERT_TRUE(client_payloads.take_sharing(host->identity()).has_value());
    EXPECT_TRUE(client->set_sharing_access({}));
    auto expiry = client->peer_session_expires_at(host->identity());
    CO_ASSERT_TRUE(expiry.has_value(), to_string(expiry.error()));
    EXPECT_TRUE(expiry->has_value()) << "the client's request set up its send session to the host";
    EXPECT_TRUE(host->invalidate_peer_session(client->identity()));

    // The answer and then packet data back to the client.
    auto answering = send_until_routed(*host, client->identity(), live_tagged_payload("KMVC", "answer"), 0, false);
    auto answered = co_await std::move(answering);
    CO_ASSERT_TRUE(answered.has_value(), to_string(answered.error()));
    auto data_sending = host->send_routed(client->identity(), live_tagged_payload("KMVP", "packets"));
    auto data_sent = co_await std::move(data_sending);
    CO_ASSERT_TRUE(data_sent.has_value(), to_string(data_sent.error()));
    // A Home payload leaves under the device's live authorization, seen through the endpoint
    // of the device's request.
    auto authorization = home_authorization::HomeAuthorizationHandle::create(
        home_authorization::testing::admission(), request->endpoint, true, platform::system_clock());
    auto received = authorization.for_received(host, client->identity(), request->endpoint);
    CO_ASSERT_TRUE(received.has_value(), to_string(received.error()));
    auto guarding = received->begin_send();
    auto guard = co_await std::move(guarding);
    CO_ASSERT_TRUE(guard.has_value(), to_string(guard.error()));
    auto home_sending = host->send_home_data(client->identity(), std::move(*guard), live_tagged_payload("KMVC", "home"));
    auto home_sent = co_await std::move(home_sending);
    CO_ASSERT_TRUE(home_sent.has_value(), to_string(home_sent.error()));

    std::vector<std::vector<std::uint8_t>> at_client;
    for (int i = 0; i < 3; ++i) {
      auto taking = next_live_payload(client_payloads);
      auto taken = co_await std::move(taking);
      CO_ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(taken->sender, host->identity());
      if (taken->payload == live_tagged_payload("KMVC", "answer")) client->evidence()->acknowledge(taken->sender);
      at_client.push_back(std::move(taken->payload));
    }
    // Each send is a stream of its own: the relay may deliver them in either order.
    std::ranges::sort(at_client);
    std::vector<std::vector<std::uint8_t>> sent_to_client = {live_tagged_payload("KMVC", "answer"), live_tagged_payload("KMVP", "packets"),
                                                             live_tagged_payload("KMVC", "home")};
    std::ranges::sort(sent_to_client);
    EXPECT_EQ(at_client, sent_to_client);
    EXPECT_FALSE(client->evidence()->ledger().contains(host->identity()));

    // A shut-down pool refuses: sends, refreshes and endpoint checks.
    auto stopping = host->shutdown();
    co_await std::move(stopping);
    EXPECT_EQ(host->engine()->task_tracker().size(), 0u);
    auto late = host->send_routed(client->identity(), live_tagged_payload("KMVP", "late"));
    auto late_sent = co_await std::move(late);
    CO_ASSERT_TRUE(!late_sent.has_value());
    EXPECT_EQ(to_string(late_sent.error()), "service state error: VPN send cancelled");
    auto refreshing = host->refresh_relay_topology();
    auto refreshed = co_await std::move(refreshing);
    CO_ASSERT_TRUE(!refreshed.has_value());
    EXPECT_EQ(to_string(refreshed.error()), "service state error: relay refresh cancelled");
    EXPECT_FALSE(host->validate_bound_home_endpoint(*bound));
    EXPECT_FALSE(received->ensure_live()) << "the pool is gone for the authorization's endpoint check";
    auto unregistered = host->invalidate_peer_session(client->identity());
    CO_ASSERT_TRUE(!unregistered.has_value());
    EXPECT_EQ(to_string(unregistered.error()), "security validation failed: Peer session state is unavailable");
    auto client_stopping = client->shutdown();
    co_await std::move(client_stopping);
  }());
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
              return line.starts_with("INFO mesh_vpn::mesh first relay ready ") &&
                     line.find("connected_relays=1 client_max_bytes_per_second=125000000") != std::string::npos;
            }),
            2);
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
              return line.starts_with("INFO mesh_vpn::mesh VPN transport stopping packets_sent=");
            }),
            2);
  // The host's shutdown logs the transport, its circuits, then the send and the receive
  // phases (the packet data's wait on the client's lane among them).
  const auto first_of = [&](std::string_view prefix) {
    return std::ranges::find_if(lines, [&](const std::string& line) { return line.starts_with(prefix); }) -
           lines.begin();
  };
  const auto transport = first_of("INFO mesh_vpn::mesh VPN transport stopping");
  const auto circuit = first_of("INFO mesh_vpn::mesh VPN circuit stopping hops=1 ");
  const auto send_phase = first_of("INFO mesh_vpn::mesh VPN process send phase approximate interval summary");
  const auto receive_phase = first_of(
      "INFO mesh_vpn::mesh VPN process receive phase approximate interval summary phase=VpnDataQueueResidence");
  EXPECT_LT(transport, circuit);
  EXPECT_LT(circuit, send_phase);
  EXPECT_LT(send_phase, receive_phase);
  EXPECT_LT(receive_phase, static_cast<std::ptrdiff_t>(lines.size()));
}

TEST(MeshPoolLiveTest, StartEndsWhenTheServiceIsCancelledOrNoRelayAnswersInTwentySeconds) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off,mesh_vpn::mesh=info");
  const auto outcomes = test_support::run_on_virtual_clock([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto telemetry = telemetry::Telemetry::create(rt::current().clock());
    // Nobody listens on this port of the namespace's loopback.
    const std::vector<std::string> seeds = {"127.0.0.1:9"};
    rt::CancellationToken cancelled;
    cancelled.cancel();
    auto cancelled_start = MeshPool::start(live_pool_start(seeds, telemetry, cancelled));
    auto ended = co_await std::move(cancelled_start);
    texts.push_back(ended ? "ready" : to_string(ended.error()));
    const platform::Instant before = rt::now();
    auto silent_start = MeshPool::start(live_pool_start(seeds, telemetry, rt::CancellationToken()));
    auto timed_out = co_await std::move(silent_start);
    texts.push_back(timed_out ? "ready" : to_string(timed_out.error()));
    EXPECT_GE(rt::now() - before, RELAY_READINESS_LIMIT);
    co_return texts;
  });
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], "service state error: startup cancelled");
  EXPECT_TRUE(outcomes[1].starts_with("mesh relay readiness timed out: no relay became ready within 20 seconds: "))
      << outcomes[1];
  EXPECT_TRUE(outcomes[1].ends_with("; startup timer: deadline has elapsed")) << outcomes[1];
  // The engine's failure of the only relay is the diagnostic.
  EXPECT_NE(outcomes[1].find("seconds: 127.0.0.1:9 (relay connect timed out after "), std::string::npos) << outcomes[1];
  const auto lines = log.lines();
  const auto warnings = std::ranges::count_if(lines, [](const std::string& line) {
    return line.starts_with("WARN mesh_vpn::mesh VPN relay readiness deadline elapsed error=mesh relay readiness timed out: ");
  });
  EXPECT_EQ(warnings, 1) << "only the time-out warns";
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
              return line.starts_with("INFO mesh_vpn::mesh VPN transport stopping");
            }),
            2) << "both endings shut the pool down";
}

}  // namespace
}  // namespace mesh_vpn::mesh
