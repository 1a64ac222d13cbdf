/*
 * Checks how AccessController turns a config into allow and deny lists for addresses and public
 * keys, and answers ip_allowed and pub_key_allowed from them. A test fills an AccessControlConfig,
 * builds the controller with from_config, then looks at list sizes, verdicts or captured log
 * lines. Configured deny addresses are merged with a built-in set, so the sizes expected here
 * start from its 95 entries. The last test covers platform::net::parse_ip, which the ip helper
 * also uses.
 */
#include "relay_lib/access_control/access_controller.hpp"

#include <gtest/gtest.h>

#include "relay_lib/config/operator_data.hpp"
#include "test_support/captured_log.hpp"

namespace relay_lib::access_control {
namespace {

// A bad literal fails the test but does not stop it: the caller goes on with a default address.
platform::net::IpAddr ip(std::string_view text) {
  auto address = platform::net::parse_ip(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(platform::net::IpAddr{});
}

TEST(AccessController, DefaultDeniesOnlyTheBuiltInAddresses) {
  const auto controller = AccessController::default_controller();
  EXPECT_TRUE(controller.ip_blacklist_enabled());
  EXPECT_TRUE(controller.pub_key_blacklist_enabled());
  EXPECT_FALSE(controller.ip_whitelist_enabled() || controller.pub_key_whitelist_enabled());
  EXPECT_EQ(controller.ip_blacklist().size(), 95u);
  for (std::string_view builtin : config::operator_data::builtin_deny_addresses())
    EXPECT_FALSE(controller.ip_allowed(ip(builtin))) << builtin;
  EXPECT_TRUE(controller.ip_allowed(ip("192.0.2.7")));
  EXPECT_TRUE(controller.ip_allowed(ip("2001:db8::1")));
  EXPECT_TRUE(controller.pub_key_allowed("any key"));
}

TEST(AccessController, IpEntriesAreTrimmedOrSkippedWithAWarning) {
  // The capture must start before from_config, which logs while it builds the lists.
  test_support::CapturedLog log("relay_lib::access_control=info");
  config::AccessControlConfig config;
  config.ip_whitelist_enabled = true;
  // Three of the seven entries survive: the first loses a space and a tab, the fourth a no-break
  // space and an em space, and the IPv4-mapped one is taken as it stands. A range or an address
  // with a port is not a single address.
  config.ip_whitelist = {" 192.0.2.7\t", "192.0.2.0/24", "192.0.2.7:80", "\u00a02001:db8::2\u2003", "bogus", "::ffff:192.0.2.9",
                         // An overlong encoding of a space is not white space.
                         "\xC0\xA0" "192.0.2.10"};
  // The first entry repeats a built-in address and adds nothing; the second is new, so 95 becomes
  // 96.
  config.ip_blacklist = {std::string(config::operator_data::builtin_deny_addresses()[0]), "192.0.2.8"};
  const auto controller = AccessController::from_config(config);

  EXPECT_EQ(controller.ip_whitelist().size(), 3u);
  EXPECT_TRUE(controller.ip_allowed(ip("192.0.2.7")));
  EXPECT_TRUE(controller.ip_allowed(ip("2001:db8::2")));
  // An IPv4 address and its IPv4-mapped form are different entries.
  EXPECT_TRUE(controller.ip_allowed(ip("::ffff:192.0.2.9")));
  EXPECT_FALSE(controller.ip_allowed(ip("192.0.2.9")));
  // Configured deny entries join the built-in ones, each address once.
  EXPECT_EQ(controller.ip_blacklist().size(), 96u);

  // Skipped entries are reported in config order, then one summary line gives each list as
  // enabled/size. The whole capture is compared, so an extra line fails too.
  const std::vector<std::string> expected = {
      "WARN relay_lib::access_control AccessControl: skipping invalid IP '192.0.2.0/24': invalid IP address syntax",
      "WARN relay_lib::access_control AccessControl: skipping invalid IP '192.0.2.7:80': invalid IP address syntax",
      "WARN relay_lib::access_control AccessControl: skipping invalid IP 'bogus': invalid IP address syntax",
      "WARN relay_lib::access_control AccessControl: skipping invalid IP '\xC0\xA0" "192.0.2.10': invalid IP "
      "address syntax",
      "INFO relay_lib::access_control AccessControl initialised: ip_wl=true/3 ip_bl=true/96 pk_wl=false/0 "
      "pk_bl=true/0",
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST(AccessController, AllowDenyRule) {
  struct Case {
    bool allow_enabled;
    bool deny_enabled;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::string key;
    bool allowed;
  };
  // In the first row k is on the deny list, but that list is switched off, so k is allowed.
  const std::vector<Case> cases = {
      {false, false, {}, {"k"}, "k", true},
      {true, false, {}, {}, "k", false},  // an enabled, empty allow list denies everyone
      {true, false, {"k"}, {}, "k", true},
      {true, true, {"k"}, {"k"}, "k", false},  // on both lists: denied
      {true, true, {"k"}, {"j"}, "k", true},
      {false, true, {}, {"k"}, "k", false},
      {false, true, {}, {"k "}, "k", true},  // keys are exact text
      {true, false, {"k "}, {}, "k", false},
  };
  for (const auto& c : cases) {
    config::AccessControlConfig config;
    config.pub_key_whitelist_enabled = c.allow_enabled;
    config.pub_key_blacklist_enabled = c.deny_enabled;
    config.pub_key_whitelist = c.allow;
    config.pub_key_blacklist = c.deny;
    EXPECT_EQ(AccessController::from_config(config).pub_key_allowed(c.key), c.allowed)
        << c.allow_enabled << c.deny_enabled << " " << c.key;
  }
}

TEST(AccessController, DisablingTheIpDenyListSwitchesTheBuiltInsOff) {
  config::AccessControlConfig config;
  config.ip_blacklist_enabled = false;
  const auto controller = AccessController::from_config(config);
  // Switching the list off does not empty it; its entries are just not consulted.
  EXPECT_EQ(controller.ip_blacklist().size(), 95u);
  EXPECT_TRUE(controller.ip_allowed(ip(config::operator_data::builtin_deny_addresses()[3])));
}

TEST(IpAddress, Parse) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL at the end of the last text, which is eight characters long; a
  // plain C string would stop before it and read as a valid address.
  for (std::string_view bad : {""sv, "1.2.3"sv, "1.2.3.4.5"sv, "256.1.1.1"sv, "1.2.3.4 "sv, "fe80::1%eth0"sv, "[::1]"sv,
                               "::1/128"sv, "1.2.3.4\0"sv})
    EXPECT_FALSE(platform::net::parse_ip(bad)) << bad;
  EXPECT_EQ(ip("::"), ip("0::0"));
  // Both are all zero bits, but the address family is part of the comparison.
  EXPECT_NE(ip("0.0.0.0"), ip("::"));
}

}  // namespace
}  // namespace relay_lib::access_control
