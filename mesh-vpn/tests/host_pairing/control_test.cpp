// The account-linking state: the directory, the shown request's deadline and the hand-over
// of a completed link.

#include <gtest/gtest.h>

#include "host_pairing/control.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::host_pairing {
namespace {

using namespace std::chrono_literals;

TEST(HostPairingControl, KeepsAnAbsoluteDirectoryAndShowsARequestUntilItsDeadline) {
  platform::ManualClock clock;
  HostPairingControl control(clock);
  EXPECT_FALSE(control.directory());
  ASSERT_TRUE(control.configure("/var/lib/state"));
  EXPECT_EQ(to_string(control.configure("relative/state").error()),
            "service state error: pairing state directory must be absolute");
  EXPECT_EQ(control.directory(), std::filesystem::path("/var/lib/state"));

  Pending pending;
  pending.challenge.display_name = "Home";
  pending.challenge.registration_id = *platform::uuid::parse("0b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d");
  pending.challenge.expires_at = 1'700'000'600;
  pending.verification_code = "0427";
  pending.deadline = clock.now() + 600s;
  control.publish_pending(pending);
  clock.advance(599s);
  const auto shown = control.snapshot();
  ASSERT_TRUE(shown);
  EXPECT_EQ(to_json(*shown), R"({"registration_id":"0b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d","display_name":"Home",)"
                             R"("verification_code":"0427","expires_at":1700000600})");
  clock.advance(1s);
  EXPECT_FALSE(control.snapshot());  // at the deadline
  control.publish_pending(pending);
  control.clear_pending();
  EXPECT_FALSE(control.snapshot());
}

TEST(HostPairingControl, AWaiterTakesTheLatestLinkOrWaitsForTheNext) {
  test_support::run_on_virtual_clock([]() -> platform::runtime::Task<void> {
    HostPairingControl control(platform::runtime::clock());
    control.store_linked(config::VantorelHostConfig{platform::uuid::random_v4(), "First"});
    const config::VantorelHostConfig second{platform::uuid::random_v4(), "Second"};
    control.store_linked(second);
    auto taken = co_await control.wait_linked();
    EXPECT_EQ(taken, second);
    // Nothing left: the next waiter gets the next link.
    auto waiting = platform::runtime::spawn(control.wait_linked());
    co_await platform::runtime::sleep(1s);
    const config::VantorelHostConfig third{platform::uuid::random_v4(), "Third"};
    control.store_linked(third);
    auto next = co_await std::move(waiting);
    EXPECT_TRUE(next);
    if (next) {
      EXPECT_EQ(*next, third);
    }
  });
}

}  // namespace
}  // namespace mesh_vpn::host_pairing
