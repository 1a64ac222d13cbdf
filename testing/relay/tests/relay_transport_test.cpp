// The test relay's own transport: it sends with the controller the relay network's clients
// use, so a road through it over a lossy path measures that controller on every hop.

#include <gtest/gtest.h>

#include "test_relay/test_relay.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace test_relay {
namespace {

using namespace std::chrono_literals;

TEST(TestRelayTransport, SendsWithTheRelayNetworksController) {
  const auto transport = relay_server_transport(TestRelayOptions{});
  ASSERT_TRUE(transport->congestion_controller_factory());
  const auto controller = transport->congestion_controller_factory()->build(platform::Instant(1000s), 1200);
  EXPECT_NE(dynamic_cast<const veltra_proto::congestion::Bbr3*>(controller.get()), nullptr);
}

}  // namespace
}  // namespace test_relay
