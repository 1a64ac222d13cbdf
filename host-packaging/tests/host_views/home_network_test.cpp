// The Home network over this test's own network namespace: its interface changes wake the
// waiter, and with no physical connection there is nothing to list and detection fails
// without touching the confirmed configuration.

#include <gtest/gtest.h>

#include <fstream>

#include "host_views/home_network.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace {

namespace rt = platform::runtime;
namespace views = vantorel_host::host_views;

bool ip_command(const std::string& arguments) { return test_support::run_command("ip " + arguments + " >/dev/null 2>&1"); }

struct HostHomeNetwork : ::testing::Test {
  void SetUp() override {
    TEST_NEEDS_PRIVATE_NETWORK();
    ASSERT_TRUE(ip_command("link add hvn0 type dummy") || ip_command("link add hvn0 type ifb"));
    added = true;
  }
  void TearDown() override {
    if (added) ip_command("link del hvn0");
  }

  bool added = false;
  std::shared_ptr<views::ConfirmedHost> confirmed = [] {
    mesh_vpn::config::AppConfig gateway;
    gateway.mode = mesh_vpn::config::VpnMode::Gateway;
    return std::make_shared<views::ConfirmedHost>(gateway, "Home", false);
  }();
  std::shared_ptr<vantorel_host::web_admin::home_network::HomeNetwork> network = views::system_home_network(confirmed);
};

TEST_F(HostHomeNetwork, AnInterfaceChangeWakesTheWaiter) {
  test_support::run_current_thread([&]() -> rt::Task<void> {
    // The first wait subscribes before it suspends; on this one thread it runs to there first.
    auto first = rt::spawn(network->next_change());
    co_await rt::yield_now();
    EXPECT_TRUE(ip_command("address add 10.82.0.1/32 dev hvn0"));
    auto bounded = rt::timeout(std::chrono::seconds(30), std::move(first));
    const auto woken = co_await std::move(bounded);
    CO_ASSERT_TRUE(woken && *woken);
    EXPECT_TRUE(**woken);
    // The subscription stays: a change made before the next wait still wakes it.
    EXPECT_TRUE(ip_command("address add 10.82.0.2/32 dev hvn0"));
    auto second = rt::spawn(network->next_change());
    auto again = rt::timeout(std::chrono::seconds(30), std::move(second));
    const auto next = co_await std::move(again);
    CO_ASSERT_TRUE(next && *next);
    EXPECT_TRUE(**next);
  });
}

TEST_F(HostHomeNetwork, WithoutAPhysicalConnectionNothingIsDetected) {
  const auto listed = network->connections();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  const auto before = confirmed->configuration();
  for (const auto& detected : {network->detect(std::nullopt), network->detect("hvn0"), network->refresh()}) {
    ASSERT_FALSE(detected);
    EXPECT_FALSE(detected.error().unreadable);
    EXPECT_FALSE(detected.error().text.empty());
  }
  EXPECT_EQ(confirmed->configuration(), before);

  // The refresh before start-up fails the same way, and neither the configuration nor the
  // saved settings change.
  test_support::TemporaryFolder folder("host-home-network-");
  auto configuration = before;
  const auto refreshed = views::refresh_saved_home_network(configuration, folder.path());
  ASSERT_FALSE(refreshed);
  EXPECT_FALSE(refreshed.error().empty());
  EXPECT_EQ(configuration, before);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "dns.toml"));
}

}  // namespace
