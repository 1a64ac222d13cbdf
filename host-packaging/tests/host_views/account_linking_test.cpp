// Completed account links from the controller's real account-linking control, and their
// preparation against the account binding and "dns.toml" saved in temporary folders.

#include <gtest/gtest.h>

#include <fstream>

#include "controller_fixture.hpp"
#include "host_pairing/control.hpp"
#include "host_views/account_linking.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace {

namespace rt = platform::runtime;
namespace views = vantorel_host::host_views;
using host_views_testing::ControllerRig;
using vantorel_host::web_admin::account_linking::LinkedAccount;

using HostAccountLinking = ControllerRig;

TEST_F(HostAccountLinking, TakesEachCompletedLinkOnce) {
  const auto confirmed = std::make_shared<views::ConfirmedHost>(gateway, "Vantorel Home", false);
  const auto linking = views::controller_account_linking(controller, confirmed, folder.path(), folder.path());
  const mesh_vpn::config::VantorelHostConfig first{*platform::uuid::parse(host_views_testing::HOST_ID_TEXT), "Ada's"};
  test_support::run_current_thread([&]() -> rt::Task<void> {
    // A link stored before anyone looks is taken at once; a later one wakes the waiter.
    controller->status()->pairing_control()->store_linked(first);
    auto taking = linking->next_link();
    const auto taken = co_await std::move(taking);
    CO_ASSERT_TRUE(taken);
    EXPECT_EQ(taken->host_id, first.host_id);
    EXPECT_EQ(taken->display_name, "Ada's");
    auto waiting = rt::spawn(linking->next_link());
    co_await rt::yield_now();
    EXPECT_FALSE(waiting.is_finished());
    controller->status()->pairing_control()->store_linked({first.host_id, "Bob's"});
    const auto second = co_await std::move(waiting);
    CO_ASSERT_TRUE(second && *second);
    EXPECT_EQ((**second).display_name, "Bob's");
  });
}

TEST_F(HostAccountLinking, ALinkIsPreparedOnlyWhenTheSavedBindingNamesIt) {
  const LinkedAccount account{*platform::uuid::parse(host_views_testing::HOST_ID_TEXT), "Ada's"};
  struct Case {
    const char* name;
    std::optional<std::string> bound;  // the binding's display name; none: no binding
    std::optional<std::string> dns;
    std::string host_name;  // empty: refused
  };
  const Case cases[] = {
      {"no binding", std::nullopt, std::nullopt, ""},
      {"another account's binding", "Bob's", std::nullopt, ""},
      {"the account's binding", "Ada's", std::nullopt, "Ada's"},
      {"with a saved name", "Ada's", "dns_servers = [\"1.1.1.1\"]\nhost_name = \"Attic\"\n", "Attic"},
      {"with damaged settings", "Ada's", "dns_servers = 1\n", ""},
  };
  for (const Case& row : cases) {
    std::filesystem::remove(folder / "dns.toml");
    std::filesystem::remove(folder / mesh_vpn::host_pairing::ACCOUNT_FILE_NAME);
    if (row.bound) {
      mesh_vpn::config::AppConfig bound = gateway;
      bound.vantorel = mesh_vpn::config::VantorelHostConfig{account.host_id, *row.bound};
      ASSERT_TRUE(mesh_vpn::host_pairing::account::save(folder.path(), bound)) << row.name;
    }
    if (row.dns) {
      std::ofstream(folder / "dns.toml") << *row.dns;
      std::filesystem::permissions(folder / "dns.toml",
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const auto confirmed = std::make_shared<views::ConfirmedHost>(gateway, "Vantorel Home", false);
    const auto linking = views::controller_account_linking(controller, confirmed, folder.path(), folder.path());
    const auto prepared = linking->prepare(account);
    if (row.host_name.empty()) {
      EXPECT_FALSE(prepared) << row.name;
      EXPECT_EQ(confirmed->configuration(), gateway) << row.name;
      continue;
    }
    ASSERT_TRUE(prepared) << row.name << ": " << prepared.error();
    EXPECT_EQ(prepared->host_name, row.host_name) << row.name;
    EXPECT_FALSE(confirmed->account_confirmed()) << row.name << ": nothing changes before the confirmation";
    ASSERT_TRUE(linking->confirm(*prepared));
    EXPECT_TRUE(confirmed->account_confirmed()) << row.name;
    EXPECT_EQ(confirmed->host_name(), row.host_name) << row.name;
    const auto configuration = confirmed->configuration();
    ASSERT_TRUE(configuration.vantorel) << row.name;
    EXPECT_EQ(configuration.vantorel->display_name, "Ada's") << row.name;
    EXPECT_EQ(configuration.dns_servers.size(), row.dns ? 1u : 0u) << row.name;
  }
}

}  // namespace
