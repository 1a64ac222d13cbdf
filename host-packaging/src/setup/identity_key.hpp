#pragma once
// The host's identity key at start. Paired devices and an account link know the host by its
// key, so a host that has either never makes a new key: a key missing from its place refuses
// the start, naming where it was looked for. A home folder moved or restored elsewhere keeps
// its old absolute key path in the configuration; the key beside the configuration is found
// then, and the configuration points at it from then on.

#include <filesystem>

#include "mesh_vpn/config.hpp"
#include "setup/setup.hpp"

namespace vantorel_host::setup {

// Loads the key of `config.identity_path`, or the key beside the configuration when nothing
// is at that path (and sets `config.identity_path` to it), or makes a new key at that path
// when the host's state folder holds neither a device registry nor an account link. A key
// that the device registry was not made for is refused too. `configuration_directory` holds
// the configuration file and its "administration" state folder.
Result<void> establish_identity(const std::filesystem::path& configuration_directory,
                                mesh_vpn::config::AppConfig& config);

}  // namespace vantorel_host::setup
