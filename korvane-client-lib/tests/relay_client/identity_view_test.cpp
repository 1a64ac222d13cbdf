// Identity views of one connection: the shared relay identity slot and registry, a newer
// view replacing an older one, and what a view withdraws when it goes.

#include <gtest/gtest.h>

#include "relay_world.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::client::testing {
namespace {

TEST(IdentityViews, ViewsOfOneConnectionShareItsSlotAndEachWithdrawsOnlyItsOwn) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    RelayWorld world;
    CO_ASSERT_TRUE(world.start(test_assignment(1)));
    const LocalIdentity host = LocalIdentity::random();
    const LocalIdentity device = LocalIdentity::random();
    auto attached = co_await world.attach(host);
    CO_ASSERT_TRUE(attached, attached.error().text());
    std::optional<RelayClient> first = attached->first;
    attached.value().first = *first;  // the pair keeps a copy too; dropped below

    auto second = co_await first->authenticate_identity_view_with_bandwidth_state(device.key, device.sessions,
                                                                                   device.bandwidth);
    CO_ASSERT_TRUE(second, second.error().text());
    EXPECT_EQ(second->relay_identity(), first->relay_identity());
    EXPECT_EQ(second->identity_views(), first->identity_views());
    EXPECT_EQ(first->identity_views()->size(), 2u);
    EXPECT_EQ(second->current_difficulty(), test_assignment(1).difficulty);

    // The same identity again with new budgets: a new view replaces the entry.
    LocalIdentity again = host;
    again.bandwidth = LocalIdentity::fresh_budgets();
    auto replaced = co_await first->authenticate_identity_view_with_bandwidth_state(again.key, again.sessions,
                                                                                     again.bandwidth);
    CO_ASSERT_TRUE(replaced, replaced.error().text());
    EXPECT_NE(replaced->identity_view(), first->identity_view());
    EXPECT_TRUE(host.bandwidth.upload->effective_policy());

    const std::uint64_t newer_view = replaced->identity_view()->view_id();
    first.reset();
    attached = std::unexpected(ClientError::message("released"));
    // The older view cleared its own policies and left the newer entry and difficulty.
    EXPECT_EQ(host.bandwidth.upload->effective_policy(), std::nullopt);
    EXPECT_EQ(host.bandwidth.download->effective_policy(), std::nullopt);
    auto entry = replaced->identity_views()->get(host.text);
    CO_ASSERT_TRUE(entry);
    EXPECT_EQ(entry->lock(), replaced->identity_view());
    auto adopted = world.manager->relay_difficulties().identity_difficulty(world.relay->identity(), host.text);
    CO_ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->view_generation, newer_view);
    EXPECT_TRUE(again.bandwidth.upload->effective_policy());

    // A reused view: the same budgets find the live view.
    auto reused = co_await second->authenticate_identity_view_with_bandwidth_state(device.key, device.sessions,
                                                                                    device.bandwidth);
    CO_ASSERT_TRUE(reused, reused.error().text());
    EXPECT_EQ(reused->identity_view(), second->identity_view());

    // The last view of an identity revokes its difficulty at the relay.
    replaced = std::unexpected(ClientError::message("released"));
    EXPECT_EQ(world.manager->relay_difficulties().identity_difficulty(world.relay->identity(), host.text),
              std::nullopt);
    EXPECT_EQ(again.bandwidth.upload->effective_policy(), std::nullopt);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::client::testing
