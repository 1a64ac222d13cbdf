// The directory publisher's and the sharing link's views of the mesh pool, on two live pools
// (a Home host and a member) over one test relay: a directory frame sent under the member's
// live authorization reaches the member's directory lane, and nothing leaves once that
// authorization has ended; the member's link sends, narrows its sharing access and drops its
// session through the pool.

#include <gtest/gtest.h>

#include "../home_authorization/authorization_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "home_runtime/pool_links.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr platform::Duration LINKS_LIVE_LIMIT = 90s;

std::vector<std::uint8_t> links_tagged(std::string_view identifier, std::string_view text) {
  std::vector<std::uint8_t> bytes = {0, 0, 0, 0};
  bytes.insert(bytes.end(), identifier.begin(), identifier.end());
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// The first sends fail closed while maintenance still plans and verifies the circuit.
rt::Task<VpnResult<void>> links_send_until_routed(sharing::link::SharingMesh& from, std::string to,
                                                  std::vector<std::uint8_t> payload) {
  const platform::Instant end = rt::now() + LINKS_LIVE_LIMIT;
  for (;;) {
    auto sending = from.send_routed(to, payload);
    auto sent = co_await std::move(sending);
    if (sent || rt::now() >= end) co_return sent;
    co_await rt::sleep(100ms);
  }
}

TEST(HomePoolLinksLive, DirectoryFramesFollowTheAuthorizationAndTheLinkDrivesThePool) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off");
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto starting = mesh::testing::start_live_pools(service);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host, host_payloads] = pools->host;
    auto& [member, member_payloads] = pools->client;

    PoolSharingMesh link(member);
    EXPECT_EQ(link.local_identity(), member->identity());
    // Sharing access needs the lanes bound to the Home host first.
    auto unbound = link.set_sharing_access({});
    CO_ASSERT_TRUE(!unbound.has_value());
    EXPECT_EQ(to_string(unbound.error()), "service state error: Home sharing lanes are not bound to the gateway");
    auto lanes = member_payloads.take_sharing(host->identity());
    CO_ASSERT_TRUE(lanes.has_value());
    auto& directory_lane = lanes->first;
    EXPECT_TRUE(link.set_sharing_access({}));

    // The member's payload gives the host the endpoint its directory frames are bound to.
    auto requesting = links_send_until_routed(link, host->identity(), links_tagged("KMVP", "hello"));
    auto requested = co_await std::move(requesting);
    CO_ASSERT_TRUE(requested.has_value(), to_string(requested.error()));
    auto receiving = rt::timeout(LINKS_LIVE_LIMIT, host_payloads.recv_control_first(false));
    auto received = co_await std::move(receiving);
    CO_ASSERT_TRUE(received.has_value() && received->has_value());
    const mesh::ReceivedPayload hello = std::move(**received);
    EXPECT_EQ(hello.sender, member->identity());

    PoolDirectoryMesh publisher_mesh(host);
    EXPECT_TRUE(publisher_mesh.bind_home_endpoint(member->identity(), hello.endpoint));
    auto stranger = publisher_mesh.bind_home_endpoint(host->identity(), hello.endpoint);
    CO_ASSERT_TRUE(!stranger.has_value());
    EXPECT_EQ(to_string(stranger.error()),
              "security validation failed: Home payload has no matching live authenticated endpoint");

    auto created = home_authorization::HomeAuthorizationHandle::create(
        home_authorization::testing::admission(), hello.endpoint, true, platform::system_clock());
    auto authorization = created.for_received(host, member->identity(), hello.endpoint);
    CO_ASSERT_TRUE(authorization.has_value(), to_string(authorization.error()));
    const std::vector<std::uint8_t> frame = links_tagged("KMHD", "directory");
    auto publishing = publisher_mesh.send_home_data(*authorization, member->identity(), frame);
    auto published = co_await std::move(publishing);
    CO_ASSERT_TRUE(published.has_value(), to_string(published.error()));
    auto arriving = rt::timeout(LINKS_LIVE_LIMIT, directory_lane.recv());
    auto arrived = co_await std::move(arriving);
    CO_ASSERT_TRUE(arrived.has_value() && arrived->has_value());
    EXPECT_EQ((*arrived)->sender, host->identity());
    EXPECT_EQ((*arrived)->payload, frame);
    // The link binds the host's endpoint the frame came with, and no one else's.
    EXPECT_TRUE(link.bind_home_endpoint(host->identity(), (*arrived)->endpoint));
    EXPECT_FALSE(link.bind_home_endpoint(member->identity(), (*arrived)->endpoint));

    // An ended authorization sends nothing: the guard is refused before the pool is asked.
    authorization->cancel();
    auto refusing = publisher_mesh.send_home_data(*authorization, member->identity(), frame);
    auto refused = co_await std::move(refusing);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(to_string(refused.error()), to_string(VpnError::home_readmission_required()));

    // Dropping the session makes the next send build a new one, which still gets through.
    EXPECT_TRUE(link.invalidate_peer_session(host->identity()));
    auto resending = links_send_until_routed(link, host->identity(), links_tagged("KMVP", "again"));
    auto resent = co_await std::move(resending);
    CO_ASSERT_TRUE(resent.has_value(), to_string(resent.error()));

    service.cancel();
    auto host_stopping = host->shutdown();
    co_await std::move(host_stopping);
    auto member_stopping = member->shutdown();
    co_await std::move(member_stopping);
    auto late = link.send_routed(host->identity(), links_tagged("KMVP", "late"));
    auto late_sent = co_await std::move(late);
    CO_ASSERT_TRUE(!late_sent.has_value());
    EXPECT_EQ(to_string(late_sent.error()), "service state error: VPN send cancelled");
  }());
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
