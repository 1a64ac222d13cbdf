#pragma once
// The device registry record "KMDS" of a Home host: its own identity and, per paired
// device, the device identity, the name the owner sees, the pairing and confirmation
// request identifiers and whether enrollment was confirmed. Encoding and decoding both
// hold the registry to validate().

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/device_registry/error.hpp"
#include "relay_lib/device_registry/uuid.hpp"

namespace relay_lib::device_registry {

inline constexpr std::size_t REGISTRY_RECORD_MAX_BYTES = 65'536;
inline constexpr std::size_t REGISTRY_MAX_DEVICES = 128;
inline constexpr std::uint16_t REGISTRY_RECORD_VERSION = 1;

struct DeviceRegistration {
  std::string client_identity;  // canonical identity text
  std::string display_name;     // accepted by display_name::validate_display_name
  Uuid pairing_id{};            // never nil
  Uuid confirmation_request_id{};  // never nil
  bool confirmed = false;

  friend bool operator==(const DeviceRegistration&, const DeviceRegistration&) = default;
};

struct HostDeviceRegistry {
  std::string host_identity;  // canonical identity text
  std::vector<DeviceRegistration> devices;  // in the caller's order

  // Canonical identities, at most 128 devices, unique identities and pairing ids,
  // non-nil ids, accepted names; the first fault found.
  std::expected<void, DeviceRegistryError> validate() const;
  std::expected<std::vector<std::uint8_t>, DeviceRegistryError> encode() const;
  static std::expected<HostDeviceRegistry, DeviceRegistryError> decode(platform::ByteView bytes);

  friend bool operator==(const HostDeviceRegistry&, const HostDeviceRegistry&) = default;
};

// The key bytes of a canonical identity text (43 characters of unpadded URL-safe base64);
// any other form the identity parser tolerates is InvalidIdentity.
std::expected<crypto::PublicKeyBytes, DeviceRegistryError> identity_bytes(std::string_view text);
// The canonical text of 32 bytes that name a curve point, else InvalidIdentity.
std::expected<std::string, DeviceRegistryError> decode_identity(platform::ByteView bytes);

}  // namespace relay_lib::device_registry
