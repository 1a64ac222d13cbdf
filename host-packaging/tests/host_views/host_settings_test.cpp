// The confirmed host and the host settings over real files of a temporary folder: how the
// host name and the account state are read at start, and how a change is prepared, compared,
// saved to "dns.toml" (with the Home policy in its table form) and confirmed.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_pairing/files.hpp"
#include "host_views/host_settings.hpp"
#include "mesh_vpn/identity.hpp"
#include "test_support/temporary_folder.hpp"

namespace {

namespace views = vantorel_host::host_views;
namespace web = vantorel_host::web_admin;
using mesh_vpn::config::AppConfig;
using Servers = std::optional<std::vector<platform::net::IpAddr>>;

web::settings::Change change(Servers servers, std::optional<web::settings::HostAccess> access,
                             std::optional<std::string> name) {
  return {.dns_servers = std::move(servers), .host_access = access, .host_name = std::move(name)};
}

struct HostSettingsFiles : ::testing::Test {
  test_support::TemporaryFolder folder{"host-settings-"};

  // The stored home host configuration of the engine's own samples, on this folder's key.
  AppConfig home_host() const {
    std::ifstream file(std::filesystem::path(VANTOREL_SOURCE_DIR) / "mesh-vpn/tests/data/config/home_host.toml");
    std::stringstream text;
    text << file.rdbuf();
    AppConfig config = mesh_vpn::config::decode(text.str(), "home_host.toml").value();
    config.identity_path = folder / "host.key";
    EXPECT_TRUE(mesh_vpn::identity::IdentityStore::load_or_generate(config.identity_path));
    return config;
  }
  void write_dns(std::string_view text) const {
    std::ofstream(folder / "dns.toml") << text;
    std::filesystem::permissions(folder / "dns.toml", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
};

TEST_F(HostSettingsFiles, TheHostNameAndAccountAreReadAtStart) {
  struct Case {
    const char* name;
    bool vantorel;
    bool policy;
    std::optional<std::string> dns;
    bool bind;
    std::string host_name;  // empty: the load fails
    bool confirmed;
  };
  const Case cases[] = {
      {"saved name", true, true, "dns_servers = []\nhost_name = \"Attic\"\n", false, "Attic", false},
      {"the account's name", true, true, std::nullopt, false, "Home host", false},
      {"the policy's name", false, true, std::nullopt, false, "Living room \"Mac\"", false},
      {"the default", false, false, "dns_servers = []\n", false, "Vantorel Home", false},
      {"a bound account", true, true, std::nullopt, true, "Home host", true},
      // As the program starts it: the saved name is already laid over the configuration.
      {"a bound account renamed", true, true, "dns_servers = []\nhost_name = \"Attic\"\n", true, "Attic", true},
      {"a damaged file", true, true, "dns_servers = 3\n", false, "", false},
  };
  for (const Case& row : cases) {
    std::filesystem::remove(folder / "dns.toml");
    std::filesystem::remove_all(folder / "state");
    std::filesystem::create_directories(folder / "state");
    AppConfig config = home_host();
    if (row.bind) {
      ASSERT_TRUE(mesh_vpn::host_pairing::account::save(folder / "state", config)) << row.name;
    }
    if (!row.vantorel) config.vantorel.reset();
    if (!row.policy) config.home_host.reset();
    if (row.dns) write_dns(*row.dns);
    if (row.bind && row.dns) {
      config.home_host->display_name = row.host_name;
      config.vantorel->display_name = row.host_name;
    }
    const auto loaded = views::load_confirmed_host(config, folder / "state", folder.path());
    if (row.host_name.empty()) {
      ASSERT_FALSE(loaded) << row.name;
      EXPECT_TRUE(loaded.error().starts_with(web::dns::MALFORMED)) << row.name << ": " << loaded.error();
      continue;
    }
    ASSERT_TRUE(loaded) << row.name << ": " << loaded.error();
    EXPECT_EQ((*loaded)->host_name(), row.host_name) << row.name;
    EXPECT_EQ((*loaded)->account_confirmed(), row.confirmed) << row.name;
    EXPECT_EQ((*loaded)->configuration(), config) << row.name << ": the configuration itself is served";
  }
}

TEST_F(HostSettingsFiles, AChangeIsComparedSavedAndConfirmed) {
  const AppConfig start = home_host();
  const auto confirmed = std::make_shared<views::ConfirmedHost>(start, "Home host", true);
  const auto settings = views::confirmed_host_settings(confirmed, folder.path());
  const auto one = platform::net::IpAddr::v4(0x01010101);

  // The confirmed settings again: unchanged, also with the current name.
  const auto same = settings->prepare({});
  ASSERT_TRUE(same);
  EXPECT_EQ(settings->unchanged(**same, std::nullopt), true);
  EXPECT_EQ(settings->unchanged(**same, "Home host"), true);
  EXPECT_EQ(settings->unchanged(**same, "Attic"), false);
  // The current name that the policy does not carry yet renames it: a change.
  const auto carried = settings->prepare(change(std::nullopt, std::nullopt, "Home host"));
  ASSERT_TRUE(carried);
  EXPECT_EQ(settings->unchanged(**carried, "Home host"), false);

  // Refused as a whole.
  EXPECT_EQ(settings->prepare(change(std::vector<platform::net::IpAddr>(5, one), std::nullopt, std::nullopt)).error(),
            web::settings::HostSettings::PrepareError::Refused);
  EXPECT_EQ(settings->prepare(change(std::nullopt, std::nullopt, "two\nlines")).error(),
            web::settings::HostSettings::PrepareError::Refused);

  // A rename is saved and renames the policy and the account.
  const auto renamed = settings->prepare(change(std::nullopt, web::settings::HostAccess::Internet, "Attic"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(settings->unchanged(**renamed, "Attic"), false);
  ASSERT_TRUE(settings->save(**renamed, "Attic"));
  ASSERT_TRUE(settings->confirm(*renamed, "Attic"));
  EXPECT_EQ(confirmed->host_name(), "Attic");
  EXPECT_EQ(confirmed->configuration().home_host->display_name, "Attic");
  EXPECT_EQ(confirmed->configuration().vantorel->display_name, "Attic");
  EXPECT_EQ(confirmed->configuration().host_access, mesh_vpn::config::HostAccessMode::Internet);

  // Another change keeps the saved name; the file holds the whole new setting.
  const auto servers = settings->prepare(change(std::vector<platform::net::IpAddr>{one}, std::nullopt, std::nullopt));
  ASSERT_TRUE(servers);
  EXPECT_EQ(settings->unchanged(**servers, std::nullopt), false);
  ASSERT_TRUE(settings->save(**servers, std::nullopt));
  ASSERT_TRUE(settings->confirm(*servers, std::nullopt));
  const auto saved = web::dns::Store(folder.path()).load().value();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->host_name, "Attic");
  EXPECT_EQ(saved->dns_servers, std::vector<platform::net::IpAddr>{one});
  EXPECT_EQ(saved->host_access, web::settings::HostAccess::Internet);

  // Laid over the configuration of a next start, the file gives the confirmed settings back.
  AppConfig next = start;
  ASSERT_TRUE(views::overlay(next, *saved));
  EXPECT_EQ(next.dns_servers, confirmed->configuration().dns_servers);
  EXPECT_EQ(next.host_access, confirmed->configuration().host_access);
  EXPECT_EQ(next.home_host, confirmed->configuration().home_host);
}

}  // namespace
