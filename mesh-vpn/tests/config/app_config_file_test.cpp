// The configuration file: the written layout, the load rules and the save steps.

#include "config_fixtures.hpp"
#include "mesh_vpn/app_paths.hpp"
#include "mesh_vpn/secret_store.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::config {
namespace {

using test_support::TemporaryFolder;
using testing::check_text;
using testing::golden;

// Points the application directory into the test's folder for the legacy-password step.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  TemporaryFolder folder{"mesh-vpn-test-"};
};

TEST_F(ConfigFileTest, GoldenFilesLoadAndSaveByteForByte) {
  for (const char* name : {"gateway_default.toml", "home_host.toml", "home_client.toml", "plain_gateway_password.toml"}) {
    auto config = AppConfig::load(testing::installed_golden(folder.path(), name));
    ASSERT_TRUE(config) << name << ": " << to_string(config.error());
    const auto saved = folder / name;
    ASSERT_EQ(check_text(config->save(saved)), "ok") << name;
    EXPECT_EQ(testing::read_text(saved), testing::read_text(golden(name))) << name;
    EXPECT_EQ(AppConfig::load(saved).value(), *config);
  }
}

TEST_F(ConfigFileTest, TheDefaultGatewayRecordIsTheGoldenLayout) {
  EXPECT_EQ(encode(testing::plain_gateway()).value(), testing::read_text(golden("gateway_default.toml")));
  auto loaded = AppConfig::load(testing::installed_golden(folder.path(), "home_host.toml")).value();
  EXPECT_EQ(platform::net::to_string(loaded.routes.at(0)), "10.1.2.3/8");
  EXPECT_EQ(loaded.host_forwarding, HostForwarding::Kernel);
  EXPECT_EQ(platform::uuid::to_string(loaded.vantorel->host_id), "6b29fc40-ca47-4067-b31d-00dd010662da");
}

TEST_F(ConfigFileTest, MinimalFileTakesTheMissingValues) {
  const std::string minimal =
      "mode = \"gateway\"\nidentity_path = \"k\"\ninterface_name = \"vpn0\"\nmtu = 1500\nroutes = []\n";
  auto config = decode(minimal, "m.toml");
  ASSERT_TRUE(config) << to_string(config.error());
  EXPECT_EQ(config->host_access, HostAccessMode::Internet);
  EXPECT_TRUE(config->whitelist_enabled);
  EXPECT_TRUE(config->dns_servers.empty() && config->whitelist.empty() && config->routes.empty());
  EXPECT_FALSE(config->host_forwarding || config->gateway_identity || config->home_host || config->vantorel);
  std::string client = minimal;
  client.replace(client.find("gateway"), 7, "client");
  EXPECT_EQ(to_string(decode(client, "m.toml").error()), "configuration error: client gateway identity is required");

  const std::pair<std::string, bool> whitelist_cases[] = {
      {"whitelist_enabled = false\n", true},
      {"whitelist_enabled = false\npassword_required = true\n", false},
      {"password_required = true\n", false},
  };
  for (const auto& [extra, enabled] : whitelist_cases) {
    EXPECT_EQ(decode(minimal + extra, "m.toml").value().whitelist_enabled, enabled) << extra;
  }
}

TEST_F(ConfigFileTest, ParseFailuresNameTheFileAndTheKey) {
  const std::string base =
      "mode = \"gateway\"\nidentity_path = \"k\"\ninterface_name = \"vpn0\"\nmtu = 1500\nroutes = []\n";
  const std::pair<std::string, std::string> cases[] = {
      {"mode = \"gateway\"\nidentity_path = \"k\"\ninterface_name = \"vpn0\"\nroutes = []\n", "missing field `mtu`"},
      {base + "colour = \"red\"\n", "unknown field `colour`, expected `management`, `mode`"},
      {base + "[vantorel]\nhost_id = \"6b29fc40-ca47-4067-b31d-00dd010662da\"\ndisplay_name = \"x\"\nregion = \"y\"\n",
       "unknown field `region`, expected `host_id` or `display_name`"},
      {"mode = \"Gateway\"\n" + base.substr(base.find('\n') + 1),
       "unknown variant `Gateway`, expected `client` or `gateway`"},
      {base + "host_access = 1\n", "invalid type: integer `1`, expected enum HostAccessMode"},
      {base.substr(0, base.find("mtu")) + "mtu = 65536\nroutes = []\n", "invalid value: integer `65536`, expected u16"},
      {base + "dns_servers = [\"1.1.1\"]\n", "invalid value: string \"1.1.1\", expected IP address"},
      {"mode = \n", "the text is not a valid TOML document"},
  };
  for (const auto& [text, fragment] : cases) {
    auto config = decode(text, "/etc/x.toml");
    ASSERT_FALSE(config) << text;
    const std::string message = to_string(config.error());
    EXPECT_TRUE(message.starts_with("configuration error: cannot parse /etc/x.toml: ")) << message;
    EXPECT_NE(message.find(fragment), std::string::npos) << message;
  }
}

TEST_F(ConfigFileTest, ReadingRefusesLinksOversizeAndInvalidText) {
  const auto link = folder / "link.toml";
  std::filesystem::create_symlink(golden("gateway_default.toml"), link);
  EXPECT_EQ(to_string(AppConfig::load(link).error()),
            "configuration error: cannot read " + link.string() + ": Too many levels of symbolic links");
  const auto big = folder / "big.toml";
  testing::write_text(big, std::string(CONFIG_FILE_MAX_BYTES + 1, '#'));
  EXPECT_EQ(to_string(AppConfig::load(big).error()),
            "configuration error: cannot read " + big.string() + ": file is larger than 1048576 bytes");
  const auto latin1 = folder / "latin1.toml";
  testing::write_text(latin1, "# caf\xE9\n");
  EXPECT_EQ(to_string(AppConfig::load(latin1).error()),
            "configuration error: cannot read " + latin1.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(to_string(AppConfig::load(folder / "none.toml").error()),
            "configuration error: cannot read " + (folder / "none.toml").string() + ": No such file or directory");
  EXPECT_EQ(to_string(AppConfig::load(folder.path()).error()),
            "configuration error: cannot read " + folder.path().string() + ": not a regular file");
}

// The file decides who may enter the home: one that another user could have changed is
// refused whatever it says, one that others can only read is not.
TEST_F(ConfigFileTest, LoadRefusesAFileAnotherUserCanChange) {
  struct Case {
    unsigned mode;
    bool other_owner;
    const char* refusal;  // nullptr: loads
  };
  const Case cases[] = {
      {0600, false, nullptr},
      {0644, false, nullptr},
      {0640, false, nullptr},
      {0400, false, nullptr},
      {0620, false, "file is writable by other users"},
      {0602, false, "file is writable by other users"},
      {0666, false, "file is writable by other users"},
      {0600, true, "file is not owned by the current user"},
      {0644, true, "file is not owned by the current user"},
  };
  const auto path = folder / "mesh-vpn.toml";
  for (const Case& c : cases) {
    ASSERT_EQ(check_text(testing::plain_gateway().save(path)), "ok");
    if (c.other_owner) {
      ASSERT_EQ(::chown(path.c_str(), testing::unused_uid(), static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto loaded = AppConfig::load(path);
    const std::string expected =
        c.refusal ? "configuration error: cannot read " + path.string() + ": " + c.refusal : "ok";
    EXPECT_EQ(loaded ? "ok" : to_string(loaded.error()), expected) << std::oct << c.mode << " " << c.other_owner;
  }
}

TEST_F(ConfigFileTest, SaveChecksFirstAndNeverWritesSecrets) {
  const auto target = folder / "nested" / "deeper" / "mesh-vpn.toml";
  EXPECT_EQ(check_text(AppConfig{}.save(target)), "configuration error: client gateway identity is required");
  EXPECT_FALSE(std::filesystem::exists(target.parent_path()));

  AppConfig config = testing::plain_gateway();
  config.password_required = true;
  config.password = platform::SecretString("correct horse battery staple");
  ASSERT_EQ(check_text(config.save(target)), "ok");
  EXPECT_EQ(testing::permission_bits(target) & 077, 0u);
  EXPECT_EQ(testing::read_text(target).find("horse"), std::string::npos);
  auto loaded = AppConfig::load(target).value();
  EXPECT_TRUE(loaded.password.empty());
  EXPECT_NE(debug_string(config).find("[redacted]"), std::string::npos);
  EXPECT_EQ(debug_string(config).find("horse"), std::string::npos);
  EXPECT_TRUE(testing::other_entries(target.parent_path(), {"mesh-vpn.toml"}).empty());
}

TEST_F(ConfigFileTest, SaveToABareNameWritesInTheWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const auto saved = testing::plain_gateway().save("mesh-vpn.toml");
  std::filesystem::current_path(previous);
  ASSERT_EQ(check_text(saved), "ok");
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "mesh-vpn.toml"));
  EXPECT_TRUE(testing::other_entries(folder.path(), {"mesh-vpn.toml"}).empty());
}

TEST_F(ConfigFileTest, SaveDeletesTheLegacyPasswordFileOfThatPathOnly) {
  const auto data = app_paths::app_directory().value();
  std::filesystem::create_directories(data);
  const auto target = folder / "mesh-vpn.toml";
  const auto legacy = data / secret_store::legacy_password_file_name(target);
  const auto other = data / secret_store::legacy_password_file_name(folder / "other.toml");
  testing::write_text(legacy, "password = \"old\"\n");
  testing::write_text(other, "password = \"old\"\n");
  ASSERT_EQ(check_text(testing::plain_gateway().save(target)), "ok");
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(legacy.filename().string().size(), std::string("password-.toml").size() + 24);
}

}  // namespace
}  // namespace mesh_vpn::config
