#include "web_admin/configuration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "test_support/temporary_folder.hpp"

namespace configuration_test {

namespace fs = std::filesystem;
namespace configuration = vantorel_host::web_admin::configuration;

// A well-formed hash; no password is checked against it here.
constexpr const char* VALID_HASH = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$8b4mfwDVTbeedl4Kgq0rLnXxqx6aE8AQcmSX2cvo4XU";

void put(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

TEST(AdministrationSettings, LoadTable) {
  const std::string hash = VALID_HASH;
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;  // empty: loads
  };
  const Case cases[] = {
      {"fixed port", "port = 58443\n", ""},
      {"with hash", "port = 58443\npassword_hash = \"" + hash + "\"\n", ""},
      {"passwordless", "port = 58443\nlocal_without_password = true\n", ""},
      {"low port", "port = 49151\n", "choose a browser administration port in the private range 49152–65535"},
      {"other port", "port = 50000\n", "browser administration on this computer uses its fixed loopback port 58443"},
      {"both choices", "port = 58443\nlocal_without_password = true\npassword_hash = \"" + hash + "\"\n",
       "passwordless local administration cannot also have a password"},
      {"bad hash", "port = 58443\npassword_hash = \"plain\"\n", "administration password hash is invalid"},
      {"no port", "local_without_password = false\n", "administration settings are malformed"},
      {"extra key", "port = 58443\ncolour = 1\n", "administration settings are malformed"},
      {"wrong type", "port = \"58443\"\n", "administration settings are malformed"},
      {"twice", "port = 58443\nport = 58443\n", "administration settings are malformed"},
      {"not UTF-8", "port = 58443\n# \xff\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& row : cases) {
    test_support::TemporaryFolder folder;
    put(folder / "admin.toml", row.text);
    const auto loaded = configuration::load_local(folder.path());
    if (row.refusal.empty()) {
      EXPECT_TRUE(loaded) << row.name << ": " << loaded.error();
    } else {
      ASSERT_FALSE(loaded) << row.name;
      // Each refusal names the file to mend.
      EXPECT_EQ(loaded.error(), row.refusal + ": " + (folder / "admin.toml").string()) << row.name;
    }
  }
}

TEST(AdministrationSettings, MissingOversizeAndOpenFiles) {
  test_support::TemporaryFolder folder;
  const auto defaults = configuration::load_local(folder.path());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, configuration::Configuration{});

  const std::string named = ": " + (folder / "admin.toml").string();
  put(folder / "admin.toml", "port = 58443\n" + std::string(4097 - 13, '#'));
  ASSERT_EQ(fs::file_size(folder / "admin.toml"), 4097u);
  EXPECT_EQ(configuration::load_local(folder.path()).error(), "administration input exceeds its size limit" + named);
  put(folder / "admin.toml", "port = 58443\n", 0644);
  EXPECT_EQ(configuration::load_local(folder.path()).error(),
            "administration files must be private regular files owned by the current host user" + named);
}

TEST(AdministrationSettings, OlderPasswordFileResetsToFirstRun) {
  test_support::TemporaryFolder folder;
  put(folder / "admin.toml", "port = 58443\nlocal_without_password = true\n");
  put(folder / "admin-password", "old");
  const auto loaded = configuration::load_local(folder.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, configuration::Configuration{});
  EXPECT_FALSE(fs::exists(folder / "admin.toml"));
  EXPECT_FALSE(fs::exists(folder / "admin-password"));
}

TEST(AdministrationSettings, SaveWritesKeysInOrderAndRoundTrips) {
  test_support::TemporaryFolder folder;
  EXPECT_EQ(configuration::encode({}), "port = 58443\nlocal_without_password = false\n");
  const configuration::Configuration settings{.password_hash = std::string(VALID_HASH)};
  ASSERT_TRUE(configuration::save_local(folder.path(), settings));
  const auto loaded = configuration::load_local(folder.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, settings);
}

}  // namespace configuration_test
