#include "relay_lib/device_registry/display_name.hpp"

#include <string>

#include <gtest/gtest.h>

namespace relay_lib::device_registry::display_name {
namespace {

struct NameCase {
  std::string name;
  bool accepted;
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DisplayNameTest, AcceptsOrRefusesNames) {
  const NameCase cases[] = {
      {"Kitchen iPad", true},
      {"Mac 1.2.3", true},
      {"Anna's phone (work)", true},
      {"Café 東京 ✓", true},
      {"", false},
      {" Kitchen iPad", false},
      {"Kitchen iPad ", false},
      {"\u3000Kitchen", false},           // ideographic space is White_Space
      {"Kitchen\u2029", false},           // paragraph separator
      {"Kitchen\tiPad", false},           // control
      {"Kitchen\u00A0iPad", false},       // no-break space (Zs other than U+0020)
      {"Kitchen\u200BiPad", false},       // zero width space (format)
      {"Kitchen\uE000", false},           // private use
      {"Kitchen\U000E0001", false},       // language tag (format)
      {"\xF0\x90\x80", false},            // truncated UTF-8
      {"ab\xC0\xAF", false},              // overlong encoding
      {repeat("a", 64), true},
      {repeat("a", 65), false},
      {repeat("\u00E9", 64), true},        // 64 characters, 128 bytes
      {repeat("\U0001F600", 64), true},    // 64 characters, 256 bytes
      {repeat("\U0001F600", 65), false},
      // Credential-like substrings, after full case folding.
      {"Token=1", false},
      {"SECRET=x", false},
      {"my Password=x", false},
      {"PASSWD=", false},
      {"Credential=abc", false},
      {"PRIVATE_KEY=1", false},
      {"ftp://x", false},
      {"token", true},
      {"secret = x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_display_name(c.name).has_value(), c.accepted) << "name: '" << c.name << "'";
  }
}

TEST(DisplayNameTest, FullCaseFoldingCatchesExpandedForms) {
  // U+212A KELVIN SIGN folds to "k"; U+017F LONG S folds to "s".
  EXPECT_FALSE(validate_display_name("TO\u212AEN=1").has_value());
  EXPECT_FALSE(validate_display_name("\u017FECRET=1").has_value());
  // U+1E9E LATIN CAPITAL LETTER SHARP S folds to "ss" only under full folding.
  EXPECT_FALSE(validate_display_name("PA\u1E9EWORD=1").has_value());
}

TEST(DisplayNameTest, RefusesNamesHoldingNetworkAddresses) {
  const NameCase cases[] = {
      {"NAS 192.168.1.10", false},
      {"NAS (10.0.0.1)", false},
      {"printer;10.0.0.7", false},
      {"cam 10.0.0.7:8080", false},
      {"net 10.0.0.0/24", false},
      {"net 10.0.0.0/+24", false},
      {"net 10.0.0.0/255.255.255.0", false},
      {"net 10.0.0.0/0.0.0.255", false},  // zeros then ones
      {"fe80::1%en0", false},
      {"::1", false},
      {"cafe::beef", false},
      {"[fe80::1]:443", false},           // brackets split "fe80::1" out as a token
      {"net 10.0.0.0/33", true},
      {"net 10.0.0.0/255.0.255.0", true},
      {"box 01.2.3.4", true},
      {"fe80::1%", true},
      {"10.0.0.0/", true},
      {"a/b", true},
      {"v 1.2.3.4.5", true},
      {"net fe80::/129", true},
      {"net fe80::/64", false},
      {"gw ::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_display_name(c.name).has_value(), c.accepted) << "name: '" << c.name << "'";
  }
  // Any White_Space character separates tokens, not only the ASCII ones.
  EXPECT_TRUE(contains_network_address("host\u300010.0.0.1"));
  EXPECT_FALSE(contains_network_address("host\u00B710.0.0.1"));
}

TEST(DisplayNameTest, IpInterfaceForms) {
  const std::pair<std::string_view, bool> cases[] = {
      {"10.0.0.1", true},          {"10.0.0.1/32", true},          {"10.0.0.1/0", true},
      {"10.0.0.1/0.0.0.0", true},  {"10.0.0.1/255.255.255.255", true}, {"10.0.0.1/-1", false},
      {"10.0.0.1/+", false},       {"10.0.0.1/1/2", false},        {"256.0.0.1", false},
      {"1.2.3.04", false},         {"1.2.3", false},               {"::", true},
      {"fe80::1%a%b", false},      {"fe80::1%eth0/64", true},      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false}, {"12345::1", false},           {"1::2::3", false},
      {"10.0.0.1%en0", false},     {"10.0.0.1/4294967296", false},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(is_ip_interface(token), expected) << token;
}

}  // namespace
}  // namespace relay_lib::device_registry::display_name
