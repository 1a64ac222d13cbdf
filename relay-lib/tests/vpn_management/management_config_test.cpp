#include "relay_lib/vpn_management/management_config.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "management_fixtures.hpp"
#include "relay_lib/vpn_management/management_config_toml.hpp"

namespace relay_lib::vpn_management {
namespace {

using namespace testing;

std::string text_of(std::uint8_t seed) { return HostIdentity::from_bytes(key(seed).verifying_key().as_bytes())->to_text(); }

VpnHostManagementConfig valid_config() {
  return VpnHostManagementConfig{text_of(1), {{text_of(3), text_of(2)}, {text_of(3), text_of(5)}}};
}

constexpr std::string_view COUNT = "management administrators must be nonempty and within the configured limit";
constexpr std::string_view MAPPING = "management administrator mappings must be unique and unambiguous";

TEST(ManagementConfigTest, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(VpnHostManagementConfig&)> change;
    std::string_view error;  // empty: valid
  };
  auto administrators = [](std::size_t count) {
    return [count](VpnHostManagementConfig& c) {
      c.administrators.clear();
      for (std::size_t i = 0; i < count; ++i) c.administrators.push_back({text_of(3), text_of(static_cast<std::uint8_t>(50 + i))});
    };
  };
  const Case cases[] = {
      {"one signing key with two transports", [](auto&) {}, ""},
      {"no administrators", administrators(0), COUNT},
      {"32 administrators", administrators(32), ""},
      {"33 administrators", administrators(33), COUNT},
      {"count before host identity",
       [&](auto& c) {
         administrators(0)(c);
         c.host_identity = "not a key";
       },
       COUNT},
      {"host identity tolerated forms", [](auto& c) { c.host_identity = " " + c.host_identity + "=\n"; }, ""},
      {"host identity invalid", [](auto& c) { c.host_identity = "host"; },
       "management host_identity is not a valid Ed25519 identity"},
      {"signing identity invalid", [](auto& c) { c.administrators[1].signing_identity = ""; },
       "administrator signing identity is invalid"},
      {"transport identity invalid", [](auto& c) { c.administrators[1].transport_identity = "x"; },
       "administrator transport identity is invalid"},
      {"same transport, other signing key", [](auto& c) { c.administrators[1] = {text_of(4), text_of(2)}; }, MAPPING},
      {"same pair twice", [](auto& c) { c.administrators[1] = c.administrators[0]; }, MAPPING},
      {"same pair in two spellings", [](auto& c) { c.administrators[1] = {text_of(3), text_of(2) + "="}; }, MAPPING},
  };
  for (const Case& c : cases) {
    VpnHostManagementConfig config = valid_config();
    c.change(config);
    const auto validated = config.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(validated.has_value()) << c.name << ": " << to_string(validated.error());
    } else {
      ASSERT_FALSE(validated.has_value()) << c.name;
      EXPECT_EQ(to_string(validated.error()), "VPN management configuration is invalid: " + std::string(c.error)) << c.name;
    }
  }
}

TEST(ManagementConfigTest, ValidatedFormAndHostKey) {
  VpnHostManagementConfig config = valid_config();
  config.host_identity += "=";  // tolerated by the parser, same key bytes
  const auto validated = config.validate_host_key(key(1).verifying_key().as_bytes());
  ASSERT_TRUE(validated.has_value());
  EXPECT_EQ(validated->host_identity.bytes(), key(1).verifying_key().as_bytes());
  ASSERT_EQ(validated->administrators.size(), 2u);
  EXPECT_EQ(validated->administrators[1].transport_identity.bytes(), key(5).verifying_key().as_bytes());
  EXPECT_EQ(validated->administrators[1].signing_identity.bytes(), key(3).verifying_key().as_bytes());

  EXPECT_EQ(to_string(config.validate_host_key(key(2).verifying_key().as_bytes()).error()),
            "VPN management configuration is invalid: management host_identity does not match the loaded host key");
  EXPECT_EQ(to_string(VpnManagementConfigError::inventory_unavailable(std::make_error_code(std::errc::io_error))),
            "VPN host inventory is unavailable: " + std::make_error_code(std::errc::io_error).message());
}

TEST(ManagementConfigTomlTest, WritesAndReadsTheSection) {
  const VpnHostManagementConfig config = valid_config();
  const std::string text = write_management_config(config);
  EXPECT_LT(text.find("host_identity"), text.find("[[management.administrators]]"));
  EXPECT_LT(text.find("signing_identity"), text.find("transport_identity"));
  const auto document = config::parse_document(text);
  ASSERT_TRUE(document.has_value());
  const auto read = read_management_config(*document->get("management"), "management");
  ASSERT_TRUE(read.has_value()) << config::to_string(read.error());
  EXPECT_EQ(*read, config);

  // Texts that need escaping survive the round trip; an empty list is written too.
  const VpnHostManagementConfig odd{"a \"quoted\" \\ value\t", {}};
  const auto odd_document = config::parse_document(write_management_config(odd, "vpn.management"));
  ASSERT_TRUE(odd_document.has_value());
  EXPECT_EQ(*read_management_config(*odd_document->at_path("vpn.management").node(), "vpn.management"), odd);
}

TEST(ManagementConfigTomlTest, ReadingErrors) {
  const std::string admin = "[[management.administrators]]\nsigning_identity = \"s\"\ntransport_identity = \"t\"\n";
  const std::pair<std::string, std::string> cases[] = {
      {"management = 5\n", "invalid type: integer `5`, expected struct VpnHostManagementConfig"},
      {"[management]\nhost_identity = \"h\"\nadministrator = []\n",
       "unknown field `administrator`, expected `host_identity` or `administrators`"},
      {"[management]\nadministrators = []\n", "missing field `host_identity`"},
      {"[management]\nhost_identity = \"h\"\n", "missing field `administrators`"},
      {"[management]\nhost_identity = 1\n" + admin, "invalid type: integer `1`, expected a string"},
      {"[management]\nhost_identity = \"h\"\nadministrators = [1]\n",
       "invalid type: integer `1`, expected struct VpnManagementAdministrator"},
      {"[management]\nhost_identity = \"h\"\n" + admin + "weight = 1\n",
       "unknown field `weight`, expected `signing_identity` or `transport_identity`"},
      {"[management]\nhost_identity = \"h\"\n[[management.administrators]]\nsigning_identity = \"s\"\n",
       "missing field `transport_identity`"},
      {"[management]\nhost_identity = \"h\"\nhost_identity = \"i\"\n", "duplicate key `host_identity`"},
  };
  for (const auto& [text, message] : cases) {
    const auto document = config::parse_document(text);
    if (!document) {
      EXPECT_EQ(document.error().message, message) << text;
      continue;
    }
    const auto read = read_management_config(*document->get("management"), "management");
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

}  // namespace
}  // namespace relay_lib::vpn_management
