#pragma once
// Identities, registrations and file helpers for the device registry's tests, on real files
// in temporary folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_registry/registry.hpp"
#include "registry_identities.hpp"

namespace mesh_vpn::device_registry::testing {

// Device `device` as paired the `pairing`-th time.
inline DeviceRegistration registration_of(std::uint32_t device, std::uint32_t pairing = 0, bool confirmed = false) {
  const std::uint32_t key = device * 1000 + pairing;
  return {identity_of(device), "Device " + std::to_string(device), uuid_of(key, 0x01), uuid_of(key, 0x02), confirmed};
}

template <class T>
std::string outcome(const VpnResult<T>& result) {
  return result ? "ok" : to_string(result.error());
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the bytes with mode 0600, as the registry's own files are.
inline void put_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A record of the host (or another) with the registrations, as bytes.
inline std::vector<std::uint8_t> record_bytes(const std::vector<DeviceRegistration>& devices,
                                              const std::string& host = host_identity()) {
  return relay_lib::device_registry::HostDeviceRegistry{host, devices}.encode().value();
}

inline ino_t inode_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

inline std::vector<std::string> identities_in(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto record = read_registry(path).value();
  if (record) {
    for (const auto& device : record->devices) out.push_back(device.client_identity);
  }
  return out;
}

}  // namespace mesh_vpn::device_registry::testing
