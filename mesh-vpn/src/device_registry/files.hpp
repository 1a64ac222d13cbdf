#pragma once
// The device registry's two files: reading one under the registry's ownership and size rules,
// writing one whole, and the rules that make the pair a registry when it loads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/error.hpp"
#include "relay_lib/device_registry/host_device_registry.hpp"

namespace mesh_vpn::device_registry {

using relay_lib::device_registry::DeviceRegistration;
using relay_lib::device_registry::HostDeviceRegistry;

inline constexpr std::string_view REGISTRATIONS_FILE_NAME = "vantorel-devices.fb";
inline constexpr std::string_view REPLACEMENTS_FILE_NAME = "vantorel-device-replacements.fb";
inline constexpr std::string_view REGISTRATIONS_LABEL = "Vantorel device registry";
inline constexpr std::string_view REPLACEMENTS_LABEL = "Vantorel pending device replacements";
inline constexpr std::size_t REGISTRY_FILE_MAX_BYTES = 65'536;

// Identity text to registration, in the byte order of the identity texts.
using RegistrationMap = std::map<std::string, DeviceRegistration, std::less<>>;

// One file's record, none when the file does not exist. The file is opened without following
// a link and must grant nothing to group or others, belong to its folder's owner and be a
// regular file of at most 65,536 bytes holding a valid KMDS record.
VpnResult<std::optional<HostDeviceRegistry>> read_registry(const std::filesystem::path& path);

// Writes the map's registrations in key order as the host's record: validated by the record's
// encoder (a refusal is "Vantorel device registry is invalid"), missing folders created, then
// replaced whole by the private-file writer under the label.
VpnResult<void> persist_map(const RegistrationMap& map, std::string_view host_identity,
                            const std::filesystem::path& path, std::string_view label);

struct LoadedMaps {
  RegistrationMap registrations;
  RegistrationMap replacements;
};

// The maps the two records stand for: both must be the host's; every replacement must be an
// unconfirmed registration of a device with a confirmed one, and one with the same pairing and
// confirmation ids as that registration was already confirmed into it and is dropped. A
// record of another host is refused naming its file (`registrations_path`,
// `replacements_path`) when given.
VpnResult<LoadedMaps> loaded_maps(std::string_view host_identity, const std::optional<HostDeviceRegistry>& registrations,
                                  const std::optional<HostDeviceRegistry>& replacements,
                                  const std::filesystem::path& registrations_path = {},
                                  const std::filesystem::path& replacements_path = {});

}  // namespace mesh_vpn::device_registry
