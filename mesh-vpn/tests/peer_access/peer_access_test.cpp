// The allowed-device list: its normalization and the controllers built from it.

#include <gtest/gtest.h>

#include "mesh_vpn/peer_access.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace mesh_vpn::peer_access {
namespace {

// Checks how a list of device identities is normalized and whom the controllers built from such a
// list let in. Identities are derived from fixed seed bytes, so equal seeds give equal texts and
// every run compares the same strings. The first test flattens success and failure into one text
// so a single table can hold both; the second asks the controllers about a listed and an unlisted
// device, once with a list that went through the normalizer.
std::string device_identity(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(
      relay_lib::crypto::SigningKey::from_bytes(bytes).verifying_key());
}

// A failure gives its error text and a success its entries joined by commas in list order, so a
// list with nothing left in it gives the empty string.
std::string normalized_text(const VpnResult<std::vector<std::string>>& result) {
  if (!result) return to_string(result.error());
  std::string joined;
  for (const auto& entry : *result) joined += (joined.empty() ? "" : ",") + entry;
  return joined;
}

TEST(PeerAccessTest, NormalizesTheAllowedDeviceList) {
  const std::string a = device_identity(1);
  const std::string b = device_identity(2);
  const struct {
    std::vector<std::string> list;
    std::string outcome;
  } cases[] = {
      {{" " + a + "\n", "", "\t ", b}, a + "," + b},
      {{b, a}, b + "," + a},
      {{"", "  ", "\u3000"}, ""},
      {{a, " " + a}, "configuration error: duplicate whitelist identity: " + a},
      {{a, "AAAA"}, "configuration error: invalid client identity: Invalid key length"},
      {{"AAAA", a, a}, "configuration error: invalid client identity: Invalid key length"},
      {{a, a.substr(0, 42) + "!"}, "configuration error: invalid client identity: "},
      {{a + " x"}, "configuration error: invalid client identity: "},
  };
  for (const auto& c : cases) {
    const std::string got = normalized_text(normalize_whitelist(c.list));
    // An expected text that ends in ": " is only a prefix: the detail after it may vary, as for
    // the identity cut to 42 characters plus "!". The other outcomes must match to the last
    // character.
    if (c.outcome.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
}

TEST(PeerAccessTest, ControllersAllowTheListOrEveryone) {
  const std::string listed = device_identity(1);
  const std::string other = device_identity(2);
  const auto enforced = access_controller(true, {listed});
  EXPECT_TRUE(enforced->pub_key_allowed(listed));
  EXPECT_FALSE(enforced->pub_key_allowed(other));
  EXPECT_FALSE(enforced->pub_key_allowed(" " + listed));  // controllers compare exact texts
  EXPECT_FALSE(enforced->pub_key_blacklist_enabled());
  EXPECT_FALSE(enforced->ip_whitelist_enabled());
  EXPECT_FALSE(enforced->ip_blacklist_enabled());

  const auto empty = access_controller(true, *normalize_whitelist({" ", ""}));
  EXPECT_FALSE(empty->pub_key_allowed(listed));  // an empty enforced list allows nobody
  // With the first argument false the empty list no longer shuts anyone out, unlike the enforced
  // empty list above.
  const auto open = access_controller(false, {});
  EXPECT_TRUE(open->pub_key_allowed(other));

  const auto client = client_access(listed);
  EXPECT_TRUE(client->pub_key_allowed(listed));
  EXPECT_FALSE(client->pub_key_allowed(other));
}

}  // namespace
}  // namespace mesh_vpn::peer_access
