// The stored form of `home_host` and `home_client`.

#include <gtest/gtest.h>

#include "home_fixtures.hpp"
#include "mesh_vpn/home/policy_toml.hpp"

namespace mesh_vpn::home {
namespace {

// Reads and writes the stored TOML form of the host policy and the client profile, and fixes both
// the written text and the error messages. Tests parse a document, hand one table to its reader,
// and compare the value, the error or the text written back. The refusal cases are made by
// replacing one piece of this table, so its exact spelling matters. Error positions count from its
// first line, which is why the text starts right after the opening parenthesis.
constexpr std::string_view HOST_TABLE = R"toml([home_host]
display_name = "Home"
generation = 3
approved_networks = [
    "192.168.1.0/24",
    "fd00:1::/64",
]
allow_home_internet = true
strict_resolver = "[fd00:1::1]:53"

[home_host.selected_interface]
name = "en0"
hardware_address = [0, 17, 34, 51, 68, 85]
)toml";

template <class Reader>
auto read_table(std::string_view text, std::string_view key, Reader read) {
  auto document = platform::toml_text::parse_document(text);
  EXPECT_TRUE(document) << platform::toml_text::to_string(document.error());
  // The key goes along as the path of the table, which lets a reader's error name the full place,
  // such as `home_host.generation`.
  return read(*document->get(key), std::string(key));
}

std::string host_error(std::string_view text) {
  auto policy = read_table(text, "home_host", read_host_policy);
  return policy ? "ok" : platform::toml_text::to_string(policy.error());
}

TEST(HostPolicyToml, ReadsWithDefaultsAndWritesEveryKey) {
  auto policy = read_table(HOST_TABLE, "home_host", read_host_policy);
  ASSERT_TRUE(policy) << platform::toml_text::to_string(policy.error());
  EXPECT_EQ(policy->generation.value(), 3u);
  // The table has no such key, so this is the reader's default.
  EXPECT_FALSE(policy->loopback_resolver_explicitly_accepted);
  EXPECT_EQ(std::get<HardwareInterface>(policy->selected_interface.form).hardware_address,
            (std::array<std::uint8_t, 6>{0, 17, 34, 51, 68, 85}));
  // Writing is not a copy of the input: the defaulted resolver flag is spelled out, and the
  // hardware address takes one line per byte.
  EXPECT_EQ(write_host_policy(*policy), R"toml([home_host]
display_name = "Home"
generation = 3
approved_networks = [
    "192.168.1.0/24",
    "fd00:1::/64",
]
allow_home_internet = true
strict_resolver = "[fd00:1::1]:53"
loopback_resolver_explicitly_accepted = false

[home_host.selected_interface]
name = "en0"
hardware_address = [
    0,
    17,
    34,
    51,
    68,
    85,
]
)toml");
  // Reading the written text gives an equal policy, so the change of layout loses nothing.
  EXPECT_EQ(read_table(write_host_policy(*policy), "home_host", read_host_policy).value(), *policy);
}

TEST(HostPolicyToml, RefusesMalformedTables) {
  // A bad interface table gets this one message whatever is wrong in it, be it an extra key, the
  // byte 256 or five bytes instead of six.
  const std::string untagged = "data did not match any variant of untagged enum HomeInterfaceSelection";
  // Each pair is the text to find and its replacement; row i must fail with expected[i], so the
  // two lists have to keep the same order.
  const std::pair<std::string, std::string> cases[] = {
      {"generation = 3", "generation = 0"},
      {"generation = 3", "generation = -1"},
      {"hardware_address = [0, 17, 34, 51, 68, 85]", "hardware_address = [0, 17, 34, 51, 68, 85]\nmtu = 1"},
      {"hardware_address = [0, 17, 34, 51, 68, 85]", "hardware_address = [0, 17, 34, 51, 68, 256]"},
      {"hardware_address = [0, 17, 34, 51, 68, 85]", "hardware_address = [0, 17, 34, 51, 68]"},
      {"allow_home_internet = true\n", ""},
      {"allow_home_internet = true", "allow_home_internet = true\nweight = 1"},
      {"\"192.168.1.0/24\"", "\"192.168.1.0/33\""},
  };
  const std::string expected[] = {
      "invalid value: integer `0`, expected a nonzero u64 (key `home_host.generation`, line 3, column 14)",
      "invalid value: integer `-1`, expected a nonzero u64 (key `home_host.generation`, line 3, column 14)",
      untagged + " (key `home_host.selected_interface`, line 11, column 1)",
      untagged + " (key `home_host.selected_interface`, line 11, column 1)",
      untagged + " (key `home_host.selected_interface`, line 11, column 1)",
      "missing field `allow_home_internet` (key `home_host.allow_home_internet`, line 1, column 1)",
      "unknown field `weight`",
      "invalid value: string \"192.168.1.0/33\", expected IP network (key `home_host.approved_networks[0]`, line 5, "
      "column 5)",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string text(HOST_TABLE);
    // The searched text must occur in the table: with no match, find gives npos and replace throws
    // std::out_of_range.
    text.replace(text.find(cases[i].first), cases[i].first.size(), cases[i].second);
    // Just the start is compared, so the unknown field row need not spell out the rest of its
    // message.
    EXPECT_TRUE(host_error(text).starts_with(expected[i])) << host_error(text);
  }
  std::string android(HOST_TABLE);
  // Cuts from the hardware address to the end of the text, leaving name and android_network, which
  // select the Android form.
  android.replace(android.find("hardware_address"), std::string::npos, "android_network = 100\n");
  auto policy = read_table(android, "home_host", read_host_policy);
  ASSERT_TRUE(policy);
  EXPECT_EQ(std::get<AndroidInterface>(policy->selected_interface.form).android_network, 100u);
}

TEST(ClientProfileToml, DefaultsAndTheWrittenForm) {
  auto empty = read_table("[home_client]\n", "home_client", read_client_profile);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, HomeClientProfile{});
  // The default form writes the mode and both DNS choices but neither access nor sharing
  // visibility; the round trip below sets those two.
  EXPECT_EQ(write_client_profile(*empty),
            "[home_client]\nrequested_mode = \"home_only\"\n\n[home_client.dns_preferences]\n"
            "home_only_strict = true\nhome_internet_strict = true\n");
  HomeClientProfile custom;
  custom.requested_mode = HomeConnectionMode::HomeInternet;
  custom.access = HomeClientAccess::Password;
  custom.sharing_visibility = sharing::SharingVisibility::Hidden;
  custom.dns_preferences.home_internet_strict = false;
  EXPECT_EQ(read_table(write_client_profile(custom), "home_client", read_client_profile).value(), custom);

  auto unknown = read_table("[home_client]\naccess = \"pin\"\n", "home_client", read_client_profile);
  ASSERT_FALSE(unknown);
  // message holds the bare text, without the key and position that to_string adds in the host
  // cases.
  EXPECT_EQ(unknown.error().message, "unknown variant `pin`, expected `paired` or `password`");
  auto extra = read_table("[home_client.dns_preferences]\nstrict = true\n", "home_client", read_client_profile);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message, "unknown field `strict`, expected `home_only_strict` or `home_internet_strict`");
}

}  // namespace
}  // namespace mesh_vpn::home
