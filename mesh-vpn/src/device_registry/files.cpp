/*
 * Reads, writes and cross-checks the two device registry files. read_registry() turns one file
 * into an optional record, and loaded_maps() combines the two records into maps keyed by device
 * identity, refusing combinations that break the registry's rules. persist_map() goes the other
 * way, from one map to one file. Nothing is cached or locked here, so callers keep the maps and
 * order the writes.
 */
#include "device_registry/files.hpp"

#include <unistd.h>

#include "fs/private_file.hpp"
#include "mesh_vpn/secret_store.hpp"

namespace mesh_vpn::device_registry {

namespace registry_files_detail {

// A refusal of a stored file names it, so the owner knows which one to mend.
VpnError not_private(const std::filesystem::path& path) {
  return VpnError::security("device registry must be private and owned by the host service: " + path.string());
}
// The path is optional because persist_map() reports a record that failed to encode, where no
// stored file is at fault.
VpnError invalid_registry(const std::filesystem::path& path = {}) {
  std::string text = "Vantorel device registry is invalid";
  if (!path.empty()) text += ": " + path.string();
  return VpnError::security(std::move(text));
}

// The host's key is not the one the registry was made with: the key was replaced, or the
// registry is another host's.
VpnError another_host(const std::filesystem::path& path) {
  const std::string named = path.empty() ? std::string() : " " + path.string();
  return VpnError::security("the device registry" + named +
                            " was made for another host key; put this host's own identity key back, or remove the "
                            "registry and pair the devices again");
}

VpnError replacements_of_another_host(const std::filesystem::path& path) {
  const std::string named = path.empty() ? std::string() : " " + path.string();
  return VpnError::security("the pending device replacements" + named +
                            " were made for another host key; put this host's own identity key back, or remove them "
                            "and pair the replaced devices again");
}

}  // namespace registry_files_detail

// Only a missing file counts as an empty result; a file that exists but cannot be opened, checked
// or decoded is an error, so a damaged registry is not mistaken for a new one.
VpnResult<std::optional<HostDeviceRegistry>> read_registry(const std::filesystem::path& path) {
  using namespace registry_files_detail;
  auto file = private_file::OpenedFile::open_no_follow(path);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(
        VpnError::config("device registry cannot be read: " + file.error().message() + ": " + path.string()));
  }
  // The status comes from the opened file, not from its path, so the checks and the read concern
  // the same file even if the path is replaced meanwhile.
  auto status = file->status();
  if (!status) return std::unexpected(VpnError::io(status.error()));
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent path and is refused, because the owner check needs a
  // folder to compare with.
  if (parent.empty()) return std::unexpected(VpnError::config("device registry directory is unavailable"));
  // The octal mask covers the group and other bits: mode 0600 gives 0 and passes, while 0640 gives
  // 040 and is refused.
  if ((status->st_mode & 077) != 0) return std::unexpected(not_private(path));
  struct stat folder {};
  if (::stat(parent.c_str(), &folder) != 0) return std::unexpected(VpnError::io({errno, std::generic_category()}));
  if (status->st_uid != folder.st_uid) return std::unexpected(not_private(path));
  // A file of exactly 65,536 bytes passes; one of 65,537 does not.
  if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) > REGISTRY_FILE_MAX_BYTES) {
    return std::unexpected(VpnError::security("device registry must be a bounded private file: " + path.string()));
  }
  // One byte past the limit, so a file that grew since its status was read is refused too.
  auto bytes = file->read_up_to(REGISTRY_FILE_MAX_BYTES + 1);
  if (!bytes) return std::unexpected(VpnError::io(bytes.error()));
  auto registry = HostDeviceRegistry::decode(*bytes);
  if (!registry) return std::unexpected(invalid_registry(path));
  return std::move(*registry);
}

// The record is encoded before the disk is touched, so a map the encoder refuses leaves the
// existing file and folders as they were.
VpnResult<void> persist_map(const RegistrationMap& map, std::string_view host_identity,
                            const std::filesystem::path& path, std::string_view label) {
  HostDeviceRegistry record{std::string(host_identity), {}};
  record.devices.reserve(map.size());
  for (const auto& [identity, registration] : map) record.devices.push_back(registration);
  auto bytes = record.encode();
  if (!bytes) return std::unexpected(registry_files_detail::invalid_registry());
  if (auto error = private_file::create_parent_directories(path)) return std::unexpected(VpnError::io(error));
  return secret_store::write_private(path, *bytes, label);
}

// Registrations are loaded first because each replacement is checked against them. Without a
// registrations record, a replacements record that lists a device is therefore refused, while an
// empty one for this host is accepted.
VpnResult<LoadedMaps> loaded_maps(std::string_view host_identity, const std::optional<HostDeviceRegistry>& registrations,
                                  const std::optional<HostDeviceRegistry>& replacements,
                                  const std::filesystem::path& registrations_path,
                                  const std::filesystem::path& replacements_path) {
  LoadedMaps maps;
  if (registrations) {
    if (registrations->host_identity != host_identity) {
      return std::unexpected(registry_files_detail::another_host(registrations_path));
    }
    // The map keeps the first entry for an identity and ignores later ones.
    for (const DeviceRegistration& device : registrations->devices) maps.registrations.emplace(device.client_identity, device);
  }
  if (!replacements) return maps;
  if (replacements->host_identity != host_identity) {
    return std::unexpected(registry_files_detail::replacements_of_another_host(replacements_path));
  }
  // Sorting by identity first makes the check order, and so which error is reported, independent
  // of the order in the file.
  RegistrationMap ordered;
  for (const DeviceRegistration& device : replacements->devices) ordered.emplace(device.client_identity, device);
  for (auto& [identity, replacement] : ordered) {
    if (replacement.confirmed) return std::unexpected(VpnError::security("pending device replacement is already confirmed"));
    const auto stable = maps.registrations.find(identity);
    if (stable == maps.registrations.end()) {
      return std::unexpected(VpnError::security("pending device replacement has no stable registration"));
    }
    if (!stable->second.confirmed) {
      return std::unexpected(VpnError::security("pending device replacement has no confirmed registration"));
    }
    // Left behind by a confirmation that stopped between the two files.
    if (stable->second.pairing_id == replacement.pairing_id &&
        stable->second.confirmation_request_id == replacement.confirmation_request_id) {
      // Both ids must match for the entry to be dropped. A replacement with the same pairing id
      // but another confirmation id is still pending and is kept.
      continue;
    }
    maps.replacements.emplace(identity, std::move(replacement));
  }
  return maps;
}

}  // namespace mesh_vpn::device_registry
