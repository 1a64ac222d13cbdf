#include "relay_lib/host_pairing/host_pairing_challenge.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../device_registry/golden_data.hpp"

namespace relay_lib::host_pairing {
namespace {

using relay_lib::testing::golden_identities;
using relay_lib::testing::read_golden;

// The challenge that tools/golden/config.py writes.
HostPairingChallenge golden_challenge(std::string pin) {
  HostPairingChallenge challenge;
  challenge.host_identity = golden_identities().at(1);
  challenge.display_name = "Living room Mac";
  challenge.pin = std::move(pin);
  for (std::size_t i = 0; i < challenge.registration_id.size(); ++i) {
    challenge.registration_id[i] = static_cast<std::uint8_t>(0x61 + i);
  }
  challenge.receipt_digest.fill(0x55);
  challenge.expires_at = 1767225600;
  return challenge;
}

TEST(HostPairingChallengeTest, EncodesTheGoldenBytes) {
  EXPECT_EQ(*golden_challenge("").encode(), read_golden("kmhp_challenge.bin"));
  EXPECT_EQ(*golden_challenge("0421").encode(), read_golden("kmhp_challenge_pin.bin"));
  // The parser's tolerance: a trailing "=" gives the same key bytes.
  HostPairingChallenge padded = golden_challenge("");
  padded.host_identity += "=";
  EXPECT_EQ(*padded.encode(), read_golden("kmhp_challenge.bin"));
}

TEST(HostPairingChallengeTest, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(HostPairingChallenge&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"pin of 3 digits", [](auto& c) { c.pin = "123"; }, false},
      {"pin of 5 digits", [](auto& c) { c.pin = "12345"; }, false},
      {"pin with a letter", [](auto& c) { c.pin = "12a4"; }, false},
      {"pin of non-ASCII digits", [](auto& c) { c.pin = "\u0661\u0662"; }, false},
      {"pin of 4 digits", [](auto& c) { c.pin = "0000"; }, true},
      {"nil registration", [](auto& c) { c.registration_id = {}; }, false},
      {"empty name", [](auto& c) { c.display_name = ""; }, false},
      {"64 two-byte characters",
       [](auto& c) {
         c.display_name.clear();
         for (int i = 0; i < 64; ++i) c.display_name += "\u00E9";
       },
       true},
      {"65 characters", [](auto& c) { c.display_name = std::string(65, 'a'); }, false},
      {"tab", [](auto& c) { c.display_name = "Mac\tmini"; }, false},
      {"DEL", [](auto& c) { c.display_name = "Mac\x7Fmini"; }, false},
      {"U+0085", [](auto& c) { c.display_name = "Mac\u0085mini"; }, false},
      {"not UTF-8", [](auto& c) { c.display_name = "Mac \xFF"; }, false},
      {"leading spaces", [](auto& c) { c.display_name = "  Mac"; }, true},
      {"an address", [](auto& c) { c.display_name = "Mac 10.0.0.1"; }, true},
      {"no expiry", [](auto& c) { c.expires_at = 0; }, false},
      {"host with spaces", [](auto& c) { c.host_identity = " " + c.host_identity + " "; }, true},
      {"host not an identity", [](auto& c) { c.host_identity = "host"; }, false},
  };
  for (const Case& c : cases) {
    HostPairingChallenge challenge = golden_challenge("");
    c.change(challenge);
    EXPECT_EQ(challenge.validate().has_value(), c.valid) << c.name;
    EXPECT_EQ(challenge.encode().has_value(), c.valid) << c.name;
  }
}

TEST(HostPairingChallengeTest, RecognisesTheIdentifierOnly) {
  std::vector<std::uint8_t> bytes(8, 0);
  std::copy_n("KMHP", 4, bytes.begin() + 4);
  EXPECT_TRUE(is_host_pairing_challenge(bytes));  // whatever the rest holds
  EXPECT_TRUE(is_host_pairing_challenge(read_golden("kmhp_challenge.bin")));
  EXPECT_FALSE(is_host_pairing_challenge({bytes.data(), 7}));
  EXPECT_FALSE(is_host_pairing_challenge(read_golden("kmds_registry.bin")));
}

}  // namespace
}  // namespace relay_lib::host_pairing
