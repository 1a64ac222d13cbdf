#pragma once
// The error of the device registry record and of the display-name rule.

#include <string_view>

namespace relay_lib::device_registry {

// Callers word their own messages; to_string gives the case name.
enum class DeviceRegistryError {
  TooLarge,
  Malformed,
  WrongIdentifier,
  UnsupportedVersion,
  UnsupportedPayload,
  InvalidUuid,
  InvalidIdentity,
  InvalidDisplayName,
  TooManyDevices,
  DuplicateIdentity,
  DuplicatePairing,
};

std::string_view to_string(DeviceRegistryError error);

}  // namespace relay_lib::device_registry
