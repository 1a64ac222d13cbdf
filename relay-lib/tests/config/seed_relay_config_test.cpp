#include "relay_lib/config/seed_relay_config.hpp"

#include <gtest/gtest.h>

#include "relay_lib/config/operator_data.hpp"

namespace relay_lib::config {
namespace {

TEST(SeedRelayConfigTest, BuiltInListReads) {
  const auto config = read_seed_relay_config(operator_data::builtin_seed_relay_document());
  ASSERT_TRUE(config.has_value()) << to_string(config.error());
  ASSERT_EQ(config->relay.size(), 5u);
  for (const SeedRelay& relay : config->relay) {
    EXPECT_TRUE(relay.address.ends_with(":8888")) << relay.address;
    EXPECT_TRUE(relay.name.has_value());
    EXPECT_EQ(relay.region, "production");
  }
}

TEST(SeedRelayConfigTest, DocumentOrderAndReadingErrors) {
  const auto config = read_seed_relay_config(
      "[[relay]]\naddress = \" a:1\"\nweight = 3\n[[relay]]\naddress = \"b:2\"\nname = \"B\"\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->relay, (std::vector<SeedRelay>{{" a:1", std::nullopt, std::nullopt}, {"b:2", "B", std::nullopt}}));

  const std::pair<std::string, std::string> cases[] = {
      {"", "missing field `relay`"},
      {"relay = 5", "invalid type: integer `5`, expected a sequence"},
      {"relay = [1]", "invalid type: integer `1`, expected struct SeedRelay"},
      {"[[relay]]\naddress = \"a:1\"\n[[relay]]\nname = \"x\"\n", "missing field `address`"},
      {"[[relay]]\naddress = 1\n", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    const auto result = read_seed_relay_config(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message, message) << text;
  }
  EXPECT_EQ(read_seed_relay_config("[[relay]]\nname = 1\n").error().key, "relay[0].address");
}

}  // namespace
}  // namespace relay_lib::config
