// The engine adapters without an engine: the readiness diagnostics, the dialer's refusals
// (underlay inside a tunnel route, a dial never prepared), the mapping of peer-session
// errors, the embedded relay configuration as a client of the relays uses it, and a start
// without seed relays.

#include <gtest/gtest.h>

#include "mesh/adapters.hpp"
#include "mesh/pool.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
namespace status_kinds = korvane_client_lib::events::engine_status;

// For literals known to parse: the result is dereferenced without a check.
platform::net::IpNet tunnel_route_of(std::string_view text) { return *platform::net::parse_net(text); }

TEST(EngineAdaptersTest, FailureSummaryListsTheLastFailureOfEachRelaySorted) {
  auto telemetry = telemetry::Telemetry::create(platform::system_clock());
  // The engine handle is left empty, so the events work only on what the test feeds them.
  VpnEvents events(telemetry, std::make_shared<EngineHandle>());
  // With no failure recorded there is still a text, so a caller need not handle an empty summary.
  EXPECT_EQ(events.failure_summary(), "relay attempts produced no diagnostic");
  events.status(status_kinds::ConnectFailed{.relay = "b:1", .error = "refused"});
  events.status(status_kinds::ConnectFailed{.relay = "a:1", .error = "timed out"});
  events.status(status_kinds::ConnectFailed{.relay = "c:1", .error = "first"});
  // A second failure of the same relay replaces the first. The relays were reported in the order
  // b, a, c and come out sorted.
  events.status(status_kinds::ConnectFailed{.relay = "c:1", .error = "second"});
  EXPECT_EQ(events.failure_summary(), "a:1 (timed out), b:1 (refused), c:1 (second)");
  // A successful connection removes that relay's earlier failure from the summary and leaves the
  // others.
  events.status(status_kinds::RelayConnected{.relay = "b:1", .connect_ms = 3});
  EXPECT_EQ(events.failure_summary(), "a:1 (timed out), c:1 (second)");
  // The connected event alone does not raise this number.
  EXPECT_EQ(telemetry->connected_relays.load(), 0u) << "no engine bound: no relay";
}

TEST(EngineAdaptersTest, EngineLinesAndUnusedMessagesAreLoggedOrCounted) {
  // Everything but the engine's target is switched off, so the exact comparison of lines below is
  // not disturbed by other modules.
  test_support::CapturedLog log("off,mesh_vpn::mesh::engine=debug");
  auto telemetry = telemetry::Telemetry::create(platform::system_clock());
  VpnEvents events(telemetry, std::make_shared<EngineHandle>());
  events.log("RX DROP: stale");
  // The VPN has no use for chat: the message is declined and, like the data message after it,
  // leaves no line in the log.
  EXPECT_FALSE(events.inbound_chat({}));
  events.inbound_data({});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG mesh_vpn::mesh::engine VPN network engine message=RX DROP: stale"}));
  EXPECT_EQ(telemetry->dropped.load(), 2u);
}

TEST(EngineAdaptersTest, DialerKeepsTheUnderlayOutOfTunnelRoutes) {
  struct Case {
    const char* name;
    std::vector<std::string_view> routes;
    std::string relay;
    std::optional<std::string> error;  // none: prepared
  };
  const std::vector<Case> cases = {
      {"default routes exclude nothing", {"0.0.0.0/0", "::/0"}, "10.1.2.3:443", std::nullopt},
      {"inside a requested route", {"10.0.0.0/8"}, "10.1.2.3:443",
       "mesh transport error: no permitted underlay address for 10.1.2.3:443; resolved addresses overlap a requested "
       "tunnel route"},
      {"routes of the other family", {"::/1", "fd00::/8"}, "10.1.2.3:443", std::nullopt},
      {"outside the route", {"10.0.0.0/8"}, "192.0.2.1:443", std::nullopt},
      {"not an address", {}, "no port here", "mesh transport error: invalid relay address no port here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::net::IpNet> routes;
    for (std::string_view text : c.routes) routes.push_back(tunnel_route_of(text));
    // Each case gets its own dialer, so a relay prepared in one case cannot help the next.
    auto dialer = std::make_shared<VpnDialer>(routes, std::make_shared<AttachmentGate>(), std::make_shared<EngineHandle>());
    auto prepared = test_support::run_current_thread(dialer->prepare_relay(c.relay));
    if (c.error) {
      // Needed before error() is read below. A failure here ends the whole test and not just this
      // case.
      ASSERT_FALSE(prepared);
      EXPECT_EQ(to_string(prepared.error()), *c.error);
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(prepared) << to_string(prepared.error());
    }
  }
}

TEST(EngineAdaptersTest, ADialNeedsItsOwnPreparation) {
  auto dialer = std::make_shared<VpnDialer>(std::vector<platform::net::IpNet>{}, std::make_shared<AttachmentGate>(),
                                            std::make_shared<EngineHandle>());
  EXPECT_FALSE(dialer->attachment_held()) << "no engine bound";
  // prepare_relay is left out on purpose. The dial is refused as a state error that names the
  // relay.
  auto dialled = test_support::run_current_thread(dialer->dial_relay("192.0.2.1:443", {}));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(to_string(dialled.error()), "service state error: relay underlay for 192.0.2.1:443 was not prepared");
}

TEST(MeshPoolTest, PeerSessionErrorsBecomeMeshOrSecurityErrors) {
  using Error = relay_lib::transport::peer_authentication::PeerSessionError;
  // A transport error keeps its own text and becomes a mesh error. The two kinds below become
  // security errors with the text of their kind.
  EXPECT_EQ(to_string(peer_session_error(Error::transport("stream reset"))), "mesh transport error: stream reset");
  EXPECT_EQ(to_string(peer_session_error(Error(Error::Kind::Timeout))),
            "security validation failed: Peer session setup timed out");
  EXPECT_EQ(to_string(peer_session_error(Error(Error::Kind::StateUnavailable))),
            "security validation failed: Peer session state is unavailable");
}

TEST(MeshPoolTest, TheEmbeddedConfigurationIsAdjustedForAClientOfTheRelays) {
  auto config = embedded_network_config();
  ASSERT_TRUE(config) << to_string(config.error());
  // The limit is off for a client, but its capacity is still set: 125,000,000 bytes per second,
  // which is 1,000,000,000 bits.
  EXPECT_FALSE(config->bandwidth.enabled);
  EXPECT_EQ(config->bandwidth.capacity_bytes_per_second, 125'000'000u);
  EXPECT_EQ(config->scaling.target_bps, 125'000'000.0);
}

TEST(MeshPoolTest, AStartWithoutSeedRelaysFailsBeforeAnyEngine) {
  auto telemetry = telemetry::Telemetry::create(platform::system_clock());
  auto started = test_support::run_current_thread([&]() {
    MeshPoolStart start;
    // Only the telemetry is set, so the list of seed relays stays empty. The start is built inside
    // the callable and moved into the task.
    start.telemetry = telemetry;
    return MeshPool::start(std::move(start));
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(to_string(started.error()), "configuration error: VPN requires at least one configured seed relay");
  // Still at revision 0: the refused start has published nothing to the telemetry.
  EXPECT_EQ(telemetry->snapshot().revision, 0u);
}

}  // namespace
}  // namespace mesh_vpn::mesh
