// Route errors as callers see them, and how long a send waits for a verified route.

#include "korvane_client_lib/network/peer_sessions/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane_client_lib::network::peer_sessions {
namespace {

using namespace std::chrono_literals;

// Checks the two text forms of each route error against a table, and the longest time a send waits
// for a verified route against several configured timeouts.
TEST(RouteError, TextsAndDebugForms) {
  struct Case {
    RouteError error;
    std::string text;
    std::string debug;
  };
  // A bare kind converts to a RouteError with a fixed text. The no-route error is built with its
  // own text instead, which is shown unchanged and appears quoted in the debug form.
  const std::vector<Case> cases{
      {RouteError::Kind::IdentityNotRegistered, "route identity is not registered", "IdentityNotRegistered"},
      {RouteError::Kind::PayloadSizeOverflow, "payload size overflow", "PayloadSizeOverflow"},
      {RouteError::no_verified_route("no verified circuit"), "no verified circuit",
       "NoVerifiedRoute(\"no verified circuit\")"},
      {RouteError::Kind::FirstHopUnknown, "session circuit first hop is unavailable", "FirstHopUnknown"},
      {RouteError::Kind::FirstHopDisconnected, "session circuit first hop is disconnected", "FirstHopDisconnected"},
      {RouteError::Kind::IdentityMismatch, "session circuit identity does not match its relay connection",
       "IdentityMismatch"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(to_string(test.error), test.text);
    EXPECT_EQ(debug_string(test.error), test.debug);
  }
}

TEST(RouteVerificationWaitLimit, TheVerificationTimeoutCappedAtTenSeconds) {
  struct Case {
    std::uint64_t timeout_secs;
    platform::Duration limit;
  };
  // The values 11, 10 and 4 sit just above, at and below the cap, so both a missing cap and a
  // constant ten seconds would fail.
  for (const Case& test : {Case{30, 10s}, Case{11, 10s}, Case{10, 10s}, Case{4, 4s}}) {
    // Each case gets its own config, filled in before the circuit manager is created from it.
    auto config = std::make_shared<relay_lib::config::NetworkConfig>();
    config->routing.verify_timeout_secs = test.timeout_secs;
    const auto circuits = CircuitManager::create(config);
    EXPECT_EQ(route_verification_wait_limit(*circuits), test.limit) << test.timeout_secs;
  }
}

}  // namespace
}  // namespace korvane_client_lib::network::peer_sessions
