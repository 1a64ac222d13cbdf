#include "web_admin/handlers/dns_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temporary_folder.hpp"

namespace dns_file_test {

namespace fs = std::filesystem;
namespace dns = vantorel_host::web_admin::dns;
using vantorel_host::web_admin::settings::HostAccess;

constexpr std::string_view PRIVATE_FILE =
    "administration files must be private regular files owned by the current host user";

void put(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DnsSettingsFile, WrittenSettingsReadBack) {
  test_support::TemporaryFolder folder;
  const dns::Store store(folder.path());
  EXPECT_FALSE(store.load().value()) << "no file: nothing to lay over";
  EXPECT_FALSE(store.host_name().value());

  toml::table policy;
  policy.insert("display_name", "Home");
  policy.insert("generation", 3);
  dns::Settings settings{{*platform::net::parse_ip("1.1.1.1"), *platform::net::parse_ip("2606:4700::1111")},
                         HostAccess::Internet, "Study Mac", policy};
  ASSERT_TRUE(store.write(settings));
  const auto text = content(store.file());
  EXPECT_LT(text.find("dns_servers"), text.find("host_access"));
  EXPECT_LT(text.find("host_access"), text.find("host_name"));
  EXPECT_LT(text.find("host_name"), text.find("[home_network]"));
  struct stat status {};
  ASSERT_EQ(::lstat(store.file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  const auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error());
  EXPECT_EQ((*loaded)->dns_servers, settings.dns_servers);
  EXPECT_EQ((*loaded)->host_access, HostAccess::Internet);
  EXPECT_EQ((*loaded)->host_name, "Study Mac");
  EXPECT_EQ((*loaded)->home_network, policy);
  EXPECT_EQ(store.host_name().value(), "Study Mac");

  // Written without a name, the saved name goes; keys without a value are left out.
  ASSERT_TRUE(store.write(dns::Settings{}));
  EXPECT_EQ(content(store.file()), "dns_servers = []\n");
  EXPECT_FALSE(store.host_name().value());
}

TEST(DnsSettingsFile, RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // of load; host_name gives the same without the context
  };
  const std::string malformed = std::string(dns::MALFORMED) + ": ";
  const std::vector<Case> cases = {
      {"extra key", "dns_servers = []\nport = 53\n", malformed + "unknown field `port`"},
      {"no servers", "host_name = \"Mac\"\n", malformed + "missing field `dns_servers`"},
      {"not an address", "dns_servers = [\"one\"]\n", malformed + "invalid value in `dns_servers`, expected an IP address"},
      {"other access", "dns_servers = []\nhost_access = \"all\"\n",
       malformed + "invalid value for `host_access`, expected `lan_only` or `internet`"},
      {"leading space in the name", "dns_servers = []\nhost_name = \" Mac\"\n",
       "Choose a short host name without control characters."},
      {"tab in the name", "dns_servers = []\nhost_name = \"M\\tac\"\n",
       "Choose a short host name without control characters."},
      {"over 4096 bytes", "dns_servers = []\n#" + std::string(4096, 'x') + "\n",
       "administration input exceeds its size limit"},
  };
  const std::string size_limit = "administration input exceeds its size limit";
  for (const auto& row : cases) {
    test_support::TemporaryFolder folder;
    const dns::Store store(folder.path());
    put(store.file(), row.text);
    const auto loaded = store.load();
    ASSERT_FALSE(loaded) << row.name;
    // The storage's own refusals and a file that does not parse name the file.
    std::string error = row.error;
    if (row.error == size_limit) error += ": " + store.file().string();
    if (row.error.starts_with(malformed)) error += " (" + store.file().string() + ")";
    EXPECT_EQ(loaded.error(), error) << row.name;
    if (row.error.starts_with(malformed)) {
      EXPECT_EQ(store.host_name().error(), row.error.substr(malformed.size())) << row.name;
    }
    // A write never replaces a file over the limit.
    if (row.text.size() > dns::FILE_CAP) {
      EXPECT_EQ(store.write(dns::Settings{}).error(), error);
      EXPECT_EQ(content(store.file()), row.text);
    }
  }

  for (const bool link : {false, true}) {
    test_support::TemporaryFolder folder;
    const dns::Store store(folder.path());
    if (link) {
      put(folder / "elsewhere.toml", "dns_servers = []\n");
      ASSERT_EQ(::symlink("elsewhere.toml", store.file().c_str()), 0);
    } else {
      put(store.file(), "dns_servers = []\n", 0644);
    }
    const std::string refused = std::string(PRIVATE_FILE) + ": " + store.file().string();
    EXPECT_EQ(store.load().error(), refused) << link;
    EXPECT_EQ(store.host_name().error(), refused) << link;
    EXPECT_EQ(store.write(dns::Settings{}).error(), refused) << link;
    EXPECT_EQ(fs::is_symlink(store.file()), link) << "the write leaves it as it was";
  }
}

}  // namespace dns_file_test
