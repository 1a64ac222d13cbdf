#include "relay_lib/device_registry/error.hpp"

namespace relay_lib::device_registry {

std::string_view to_string(DeviceRegistryError error) {
  switch (error) {
    case DeviceRegistryError::TooLarge: return "TooLarge";
    case DeviceRegistryError::Malformed: return "Malformed";
    case DeviceRegistryError::WrongIdentifier: return "WrongIdentifier";
    case DeviceRegistryError::UnsupportedVersion: return "UnsupportedVersion";
    case DeviceRegistryError::UnsupportedPayload: return "UnsupportedPayload";
    case DeviceRegistryError::InvalidUuid: return "InvalidUuid";
    case DeviceRegistryError::InvalidIdentity: return "InvalidIdentity";
    case DeviceRegistryError::InvalidDisplayName: return "InvalidDisplayName";
    case DeviceRegistryError::TooManyDevices: return "TooManyDevices";
    case DeviceRegistryError::DuplicateIdentity: return "DuplicateIdentity";
    case DeviceRegistryError::DuplicatePairing: return "DuplicatePairing";
  }
  return "unknown";
}

}  // namespace relay_lib::device_registry
