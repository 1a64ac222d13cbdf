// Every configuration reader refuses over-deep texts before toml++ sees them (toml++
// recurses once per key step and would exhaust the stack).

#include <string>

#include <gtest/gtest.h>

#include "config_documents.hpp"
#include "relay_lib/config/network_config.hpp"
#include "relay_lib/config/seed_relay_config.hpp"
#include "relay_lib/config/toml_reader.hpp"
#include "relay_lib/vpn_management/management_config_toml.hpp"

namespace relay_lib::config {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `a.b.b…` with `steps` steps in all.
std::string dotted(std::size_t steps) { return "a" + repeated(".b", steps - 1); }

const std::string TOO_DEEP = "the document nests deeper than 128 levels";

TEST(DocumentBoundsTest, EveryReaderRefusesADeepKeyWithAReadError) {
  const std::string text = testing::Document().top(dotted(40'000) + " = 1").text();
  const auto network = read_network_config(text);
  ASSERT_FALSE(network.has_value());
  EXPECT_EQ(to_string(network.error()), TOO_DEEP + " (line 1, column 1)");

  const auto seeds = read_seed_relay_config("[[relay]]\naddress = \"r:1\"\n[" + dotted(40'000) + "]\n");
  ASSERT_FALSE(seeds.has_value());
  EXPECT_EQ(to_string(seeds.error()), TOO_DEEP + " (line 3, column 1)");

  // The management section is read from the VPN configuration file's document.
  const auto vpn_file = parse_document("[management]\nhost_identity = \"h\"\n[management." + dotted(40'000) + "]\n");
  ASSERT_FALSE(vpn_file.has_value());
  EXPECT_EQ(vpn_file.error().message, TOO_DEEP);
}

}  // namespace
}  // namespace relay_lib::config
