#include "relay_lib/device_registry/host_device_registry.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "golden_data.hpp"
#include "platform/base64.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/schema/device_registry_generated.h"

namespace relay_lib::device_registry {
namespace {

using relay_lib::testing::golden_identities;
using relay_lib::testing::read_golden;
namespace fb = korvanemesh::device_registry;
using Error = DeviceRegistryError;

Uuid uuid(std::uint8_t first) {
  Uuid out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

crypto::PublicKeyBytes public_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return crypto::SigningKey::from_bytes(secret).verifying_key().as_bytes();
}

std::string identity(std::uint8_t seed) {
  return platform::base64_encode(public_key(seed), platform::Base64Alphabet::UrlSafe);
}

// The registry that tools/golden/config.py writes.
HostDeviceRegistry golden_registry() {
  return HostDeviceRegistry{identity(1),
                            {{identity(10), "Kitchen iPad", uuid(0x01), uuid(0xA1), true},
                             {identity(11), "Anna's phone \u2713", uuid(0x21), uuid(0xA1), false},
                             {identity(12), "\u6771\u4eac Mac", uuid(0x41), uuid(0xC1), true}}};
}

TEST(HostDeviceRegistryTest, GoldenRecordsDecodeAndEncodeByteForByte) {
  const auto identities = golden_identities();
  ASSERT_EQ(identities.at(10), identity(10));  // the same Ed25519 keys on both sides

  const auto golden = read_golden("kmds_registry.bin");
  const auto decoded = HostDeviceRegistry::decode(golden);
  ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
  EXPECT_EQ(*decoded, golden_registry());
  EXPECT_EQ(*golden_registry().encode(), golden);  // also shows `confirmed` false is not written

  const auto empty = read_golden("kmds_empty.bin");
  const HostDeviceRegistry no_devices{identity(1), {}};
  EXPECT_EQ(*HostDeviceRegistry::decode(empty), no_devices);
  EXPECT_EQ(*no_devices.encode(), empty);
}

TEST(HostDeviceRegistryTest, LargestRegistryRoundTrips) {
  HostDeviceRegistry registry{identity(1), {}};
  for (int i = 0; i < 128; ++i) {
    Uuid pairing = uuid(1);
    pairing[15] = static_cast<std::uint8_t>(i);
    registry.devices.push_back({identity(static_cast<std::uint8_t>(100 + i)),
                                "Device " + std::to_string(i) + " " + std::string(40, 'x'), pairing, uuid(9), i % 2 == 0});
  }
  const auto encoded = registry.encode();
  ASSERT_TRUE(encoded.has_value()) << to_string(encoded.error());
  EXPECT_EQ(*HostDeviceRegistry::decode(*encoded), registry);

  registry.devices.push_back({identity(250), "One too many", uuid(200), uuid(9), false});
  EXPECT_EQ(registry.encode().error(), Error::TooManyDevices);
}

TEST(HostDeviceRegistryTest, ValidateFindsTheFirstFault) {
  struct Case {
    std::string name;
    std::function<void(HostDeviceRegistry&)> change;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"host with a trailing =", [](auto& r) { r.host_identity += "="; }, Error::InvalidIdentity},
      {"host with surrounding spaces", [](auto& r) { r.host_identity = " " + r.host_identity + " "; },
       Error::InvalidIdentity},
      {"client in the standard alphabet",
       [](auto& r) {
         std::string text = platform::base64_encode(public_key(10), platform::Base64Alphabet::Standard);
         r.devices[0].client_identity = text;
       },
       Error::InvalidIdentity},
      {"nil pairing id", [](auto& r) { r.devices[1].pairing_id = {}; }, Error::InvalidUuid},
      {"nil confirmation id", [](auto& r) { r.devices[1].confirmation_request_id = {}; }, Error::InvalidUuid},
      {"refused name", [](auto& r) { r.devices[2].display_name = "NAS 10.0.0.1"; }, Error::InvalidDisplayName},
      {"same pairing id", [](auto& r) { r.devices[2].pairing_id = r.devices[0].pairing_id; }, Error::DuplicatePairing},
      // The identity is checked before the pairing id of the same registration.
      {"same identity and pairing id",
       [](auto& r) {
         r.devices[2].client_identity = r.devices[0].client_identity;
         r.devices[2].pairing_id = r.devices[0].pairing_id;
       },
       Error::DuplicateIdentity},
  };
  for (const Case& c : cases) {
    HostDeviceRegistry registry = golden_registry();
    c.change(registry);
    const auto valid = registry.validate();
    const auto encoded = registry.encode();
    if (!c.error) {
      EXPECT_TRUE(valid.has_value()) << c.name;
      EXPECT_TRUE(encoded.has_value()) << c.name;
    } else {
      EXPECT_EQ(valid.error(), *c.error) << c.name;
      EXPECT_EQ(encoded.error(), *c.error) << c.name;
    }
  }
}

// Writes a record with any field values, bypassing the encoder's checks.
struct RawDevice {
  std::vector<std::uint8_t> pairing_id;
  std::vector<std::uint8_t> confirmation_id;
  std::vector<std::uint8_t> client;
  std::string display_name;
};

struct RawRegistry {
  std::uint16_t version = 1;
  std::uint8_t payload_type = 2;
  std::vector<std::uint8_t> host;
  std::vector<RawDevice> devices;

  RawRegistry() {
    const auto host_key = public_key(1);
    host.assign(host_key.begin(), host_key.end());
    for (const DeviceRegistration& device : golden_registry().devices) {
      const auto key = *identity_bytes(device.client_identity);
      devices.push_back({{device.pairing_id.begin(), device.pairing_id.end()},
                         {device.confirmation_request_id.begin(), device.confirmation_request_id.end()},
                         {key.begin(), key.end()},
                         device.display_name});
    }
  }

  std::vector<std::uint8_t> encode() const {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fb::DeviceRegistration>> tables;
    for (const RawDevice& d : devices) {
      tables.push_back(fb::CreateDeviceRegistration(b, b.CreateVector(d.pairing_id), b.CreateVector(d.confirmation_id),
                                                    b.CreateVector(d.client), b.CreateString(d.display_name)));
    }
    const auto registry = fb::CreateHostDeviceRegistry(b, b.CreateVector(host), b.CreateVector(tables));
    fb::DeviceRegistryStateBuilder state(b);
    state.add_version(version);
    state.add_payload_type(static_cast<fb::DeviceRegistryPayload>(payload_type));
    state.add_payload(registry.Union());
    b.Finish(state.Finish(), "KMDS");
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
  }
};

TEST(HostDeviceRegistryTest, DecoderRefusals) {
  std::vector<std::uint8_t> wrong_identifier = read_golden("kmds_registry.bin");
  std::copy_n("KMVM", 4, wrong_identifier.begin() + 4);
  struct Case {
    std::string name;
    std::function<void(RawRegistry&)> change;
    Error error;
  };
  const std::vector<std::uint8_t> not_a_point = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"version 2", [](auto& r) { r.version = 2; }, Error::UnsupportedVersion},
      {"no version", [](auto& r) { r.version = 0; }, Error::UnsupportedVersion},
      {"payload type 1", [](auto& r) { r.payload_type = 1; }, Error::UnsupportedPayload},
      {"payload without a type", [](auto& r) { r.payload_type = 0; }, Error::Malformed},
      {"pairing id of 15 bytes", [](auto& r) { r.devices[1].pairing_id.pop_back(); }, Error::InvalidUuid},
      {"nil pairing id", [](auto& r) { r.devices[1].pairing_id.assign(16, 0); }, Error::InvalidUuid},
      {"confirmation id of 17 bytes", [](auto& r) { r.devices[0].confirmation_id.push_back(1); }, Error::InvalidUuid},
      {"client of 31 bytes", [](auto& r) { r.devices[2].client.pop_back(); }, Error::InvalidIdentity},
      {"client not a point", [&](auto& r) { r.devices[2].client = not_a_point; }, Error::InvalidIdentity},
      {"host not a point", [&](auto& r) { r.host = not_a_point; }, Error::InvalidIdentity},
      {"refused name", [](auto& r) { r.devices[0].display_name = " Kitchen"; }, Error::InvalidDisplayName},
      {"name not UTF-8", [](auto& r) { r.devices[0].display_name = "Kitchen \xFF"; }, Error::Malformed},
      {"same client twice", [](auto& r) { r.devices[1].client = r.devices[0].client; }, Error::DuplicateIdentity},
      {"same pairing twice", [](auto& r) { r.devices[1].pairing_id = r.devices[0].pairing_id; },
       Error::DuplicatePairing},
      {"129 devices, the last one broken",
       [](auto& r) {
         while (r.devices.size() < 129) r.devices.push_back(r.devices[0]);
         r.devices.back().pairing_id.clear();
       },
       Error::TooManyDevices},
  };
  for (const Case& c : cases) {
    RawRegistry raw;
    c.change(raw);
    const auto decoded = HostDeviceRegistry::decode(raw.encode());
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name << ": " << to_string(decoded.error());
  }
  EXPECT_TRUE(HostDeviceRegistry::decode(RawRegistry().encode()).has_value());
  EXPECT_EQ(HostDeviceRegistry::decode(std::vector<std::uint8_t>(65'537, 0)).error(), Error::TooLarge);
  EXPECT_EQ(HostDeviceRegistry::decode(std::vector<std::uint8_t>(7, 0)).error(), Error::WrongIdentifier);
  EXPECT_EQ(HostDeviceRegistry::decode(wrong_identifier).error(), Error::WrongIdentifier);
  std::vector<std::uint8_t> garbage(64, 0xFF);
  std::copy_n("KMDS", 4, garbage.begin() + 4);
  EXPECT_EQ(HostDeviceRegistry::decode(garbage).error(), Error::Malformed);
}

TEST(HostDeviceRegistryTest, IdentityConversions) {
  const std::string text = identity(10);
  EXPECT_EQ(*identity_bytes(text), public_key(10));
  EXPECT_EQ(*decode_identity(public_key(10)), text);
  for (const std::string& other : {text + "=", " " + text, text + "\n", std::string("x")}) {
    EXPECT_EQ(identity_bytes(other).error(), Error::InvalidIdentity) << other;
  }
  const std::array<std::uint8_t, 33> long_bytes{};
  EXPECT_EQ(decode_identity({long_bytes.data(), 31}).error(), Error::InvalidIdentity);
  EXPECT_EQ(decode_identity(long_bytes).error(), Error::InvalidIdentity);
}

}  // namespace
}  // namespace relay_lib::device_registry
