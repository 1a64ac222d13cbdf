// The device registry's two files are read back from disk, where anything may have been
// written: the records and the rules that hold them to each other. The input is a 16-bit
// little-endian length, the registrations file of that length and the replacements file;
// an empty part stands for a missing file.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "device_registry/files.hpp"

namespace registry_files = mesh_vpn::device_registry;

namespace device_registry_files_fuzz {

// The identity of seed 1, for inputs whose files carry none.
constexpr std::string_view DEFAULT_HOST = "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w";

registry_files::HostDeviceRegistry record_of(std::string_view host, const registry_files::RegistrationMap& map) {
  registry_files::HostDeviceRegistry record{std::string(host), {}};
  for (const auto& [identity, registration] : map) record.devices.push_back(registration);
  return record;
}

}  // namespace device_registry_files_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using registry_files::HostDeviceRegistry;
  if (size < 2) return 0;
  const std::size_t first = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  const platform::ByteView parts[2] = {{data + 2, first}, {data + 2 + first, size - 2 - first}};
  std::optional<HostDeviceRegistry> records[2];
  for (int i = 0; i < 2; ++i) {
    if (parts[i].empty()) continue;
    auto record = HostDeviceRegistry::decode(parts[i]);
    if (!record) return 0;
    records[i] = std::move(*record);
  }
  const std::string host = records[0]   ? records[0]->host_identity
                           : records[1] ? records[1]->host_identity
                                        : std::string(device_registry_files_fuzz::DEFAULT_HOST);
  auto maps = registry_files::loaded_maps(host, records[0], records[1]);
  if (!maps) return 0;
  for (const auto& [identity, replacement] : maps->replacements) {
    const auto stable = maps->registrations.find(identity);
    if (stable == maps->registrations.end() || !stable->second.confirmed || replacement.confirmed) __builtin_trap();
    if (stable->second.pairing_id == replacement.pairing_id &&
        stable->second.confirmation_request_id == replacement.confirmation_request_id) {
      __builtin_trap();
    }
  }
  // What the registry would write back for these maps loads as the same maps.
  auto registrations = device_registry_files_fuzz::record_of(host, maps->registrations).encode();
  auto replacements = device_registry_files_fuzz::record_of(host, maps->replacements).encode();
  if (!registrations || !replacements) __builtin_trap();
  auto again = registry_files::loaded_maps(host, HostDeviceRegistry::decode(*registrations).value(),
                                           HostDeviceRegistry::decode(*replacements).value());
  if (!again || again->registrations != maps->registrations || again->replacements != maps->replacements) {
    __builtin_trap();
  }
  return 0;
}
