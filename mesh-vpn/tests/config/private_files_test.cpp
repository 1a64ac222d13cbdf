// The application directory, private-file replacement and the embedded seed relays.

#include <fcntl.h>
#include <sys/file.h>

#include "config_fixtures.hpp"
#include "mesh_vpn/app_paths.hpp"
#include "mesh_vpn/secret_store.hpp"
#include "mesh_vpn/seed_relays.hpp"
#include "test_support/scoped_environment.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn {
namespace {

using test_support::TemporaryFolder;
using testing::check_text;

// XDG_DATA_HOME and HOME as a case gives them (none: unset).
test_support::ScopedEnvironment environment_of(const char* xdg, const char* home) {
  const auto value = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
  return test_support::ScopedEnvironment({{"XDG_DATA_HOME", value(xdg)}, {"HOME", value(home)}});
}

TEST(AppPaths, ChoosesAnAbsoluteBaseOrNone) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* directory;  // nullptr: cannot be located
  };
  const Case cases[] = {
      {"/data", "/home/a", "/data/KorvaneMesh/mesh-vpn"},
      {nullptr, "/home/a", "/home/a/.local/share/KorvaneMesh/mesh-vpn"},
      {"", "/home/a", "/home/a/.local/share/KorvaneMesh/mesh-vpn"},
      {"relative", "/home/a", "/home/a/.local/share/KorvaneMesh/mesh-vpn"},
      {nullptr, "", nullptr},
      {nullptr, "home/a", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto environment = environment_of(c.xdg, c.home);
    auto directory = app_paths::app_directory();
    if (c.directory == nullptr) {
      EXPECT_EQ(to_string(directory.error()),
                "configuration error: cannot locate the current user's application directory");
      EXPECT_EQ(app_paths::default_config_path(), "mesh-vpn.toml");
    } else {
      EXPECT_EQ(directory.value(), c.directory);
      EXPECT_EQ(app_paths::default_config_path(), std::filesystem::path(c.directory) / "mesh-vpn.toml");
    }
  }
}

TEST(WritePrivate, ReplacesWholeWithOwnerOnlyPermissions) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  const auto target = folder / "settings.toml";
  testing::write_text(target, "old");
  std::filesystem::permissions(target, std::filesystem::perms::all);
  ASSERT_EQ(check_text(secret_store::write_private(target, platform::as_bytes("new one"), "settings")), "ok");
  ASSERT_EQ(check_text(secret_store::write_private(target, platform::as_bytes("newer"), "settings")), "ok");
  EXPECT_EQ(testing::read_text(target), "newer");
  EXPECT_EQ(testing::permission_bits(target), 0600u);
  EXPECT_TRUE(testing::other_entries(folder.path(), {"settings.toml"}).empty());
}

TEST(WritePrivate, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  const auto missing = folder / "missing" / "mesh-vpn.toml";
  auto written = secret_store::write_private(missing, platform::as_bytes("x"), "VPN configuration");
  const std::string text = to_string(written.error());
  const std::string prefix = "configuration error: cannot write VPN configuration " + (folder / "missing").string() + "/mesh-vpn.tmp-";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with(": No such file or directory")) << text;
  EXPECT_EQ(text.size(), prefix.size() + 36 + std::string(": No such file or directory").size());

  const auto directory = folder / "taken.toml";
  std::filesystem::create_directory(directory);
  written = secret_store::write_private(directory, platform::as_bytes("x"), "VPN configuration");
  EXPECT_EQ(to_string(written.error()),
            "configuration error: cannot install VPN configuration " + directory.string() + ": Is a directory");
  EXPECT_TRUE(testing::other_entries(folder.path(), {"taken.toml"}).empty());
}

TEST(WritePrivate, TemporaryNamesReplaceTheLastExtension) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  for (const auto& [target, stem] : std::vector<std::pair<std::string, std::string>>{
           {"mesh-vpn.toml", "mesh-vpn.tmp-"}, {"token", "token.tmp-"}, {"a.b.c", "a.b.tmp-"}}) {
    auto written = secret_store::write_private(folder / "absent" / target, platform::as_bytes(""), "l");
    EXPECT_NE(to_string(written.error()).find("/absent/" + stem), std::string::npos) << to_string(written.error());
  }
}

// A process that dies between creating a temporary and renaming it leaves the temporary (a
// device list, an access-password verifier since changed). A start removes it, but never one
// that a live write holds, nor a file that only looks like one.
TEST(WritePrivate, StaleTemporariesAreRemovedButHeldAndLookAlikeFilesStay) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  const std::string uuid = "6b29fc40-ca47-4067-b31d-00dd010662da";
  const std::string devices = "vantorel-devices.tmp-" + uuid;
  const std::string password = "home-access-password.tmp-0b0e4f4c-3b8e-4c21-9f7e-3f1a2d5c6e7f";
  const std::string held = "vantorel-devices.tmp-1d2c3b4a-0000-4000-8000-000000000001";
  const std::string kept[] = {
      "vantorel-devices.tmp-not-a-uuid",
      "vantorel-devices.tmp-" + uuid + ".bak",
      "vantorel-devices.tmp-" + uuid.substr(1),
      ".tmp-" + uuid,  // no target name
      "vantorel-devices.fb",
  };
  for (const auto& name : {devices, password, held}) testing::write_text(folder / name, "stale");
  for (const auto& name : kept) testing::write_text(folder / name, "mine");
  const int holder = ::open((folder / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  // One target's temporaries only.
  secret_store::remove_stale_temporaries(folder / "vantorel-devices.fb");
  EXPECT_FALSE(std::filesystem::exists(folder / devices));
  EXPECT_TRUE(std::filesystem::exists(folder / password));
  EXPECT_TRUE(std::filesystem::exists(folder / held));
  // Every target's, in a folder of private files only.
  secret_store::remove_stale_temporaries_in(folder.path());
  EXPECT_FALSE(std::filesystem::exists(folder / password));
  EXPECT_TRUE(std::filesystem::exists(folder / held));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;

  ::close(holder);
  secret_store::remove_stale_temporaries_in(folder.path());
  EXPECT_FALSE(std::filesystem::exists(folder / held));
}

TEST(LegacyPasswords, SaveSucceedsWithoutAFileAndDependsOnTheWorkingDirectory) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  const auto environment = environment_of((folder / "data").c_str(), nullptr);
  EXPECT_EQ(check_text(secret_store::save("mesh-vpn.toml")), "ok");
  EXPECT_NE(secret_store::legacy_password_file_name("/a/mesh-vpn.toml"),
            secret_store::legacy_password_file_name("/b/mesh-vpn.toml"));
  // The digest of the path's text: "/a/./x" is not "/a/x".
  EXPECT_NE(secret_store::legacy_password_file_name("/a/./x"), secret_store::legacy_password_file_name("/a/x"));
}

TEST(SeedRelays, EmbeddedListHasFiveRelaysOnPort8888) {
  auto relays = seed_relays::load_embedded_seed_relays();
  ASSERT_TRUE(relays) << to_string(relays.error());
  ASSERT_EQ(relays->size(), 5u);
  for (const std::string& address : *relays) EXPECT_TRUE(address.ends_with(":8888")) << address;
}

TEST(SeedRelays, ValidationTable) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a:1", "b:2"}, "ok"},
      {{" a:1", "a:1"}, "ok"},
      {{}, "seed_relays.toml must contain at least one relay"},
      {{"a"}, "invalid seed relay address: a"},
      {{"   "}, "invalid seed relay address:    "},
      {{"a:1", "b:2", "a:1"}, "duplicate seed relay address: a:1"},
  };
  for (const auto& [addresses, expected] : cases) {
    relay_lib::config::SeedRelayConfig config;
    for (const std::string& address : addresses) config.relay.push_back({address, "n", "r"});
    auto relays = seed_relays::validate_seed_relays(config);
    if (expected == "ok") {
      EXPECT_EQ(relays.value(), addresses);
    } else {
      EXPECT_EQ(to_string(relays.error()), "configuration error: " + expected);
    }
  }
  auto parsed = relay_lib::config::read_seed_relay_config("[[relay]]\naddress = \"a:1\"\nweight = 3\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(seed_relays::validate_seed_relays(*parsed).value(), std::vector<std::string>{"a:1"});
}

}  // namespace
}  // namespace mesh_vpn
