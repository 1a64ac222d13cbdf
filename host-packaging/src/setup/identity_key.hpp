#pragma once
// The host's identity key at start, at `init` and at `identity --create`, under the rule the
// VPN backend keeps at each of its starts too: the state files that know the host by its key
// (paired devices, pending device replacements, an account link) keep it, so a missing key
// is made only where none of them exists, and a key they were not made for is refused; a
// refusal names the key, each file and what to do. A home folder moved or restored elsewhere
// keeps its old absolute key path in the configuration; the key beside the configuration is
// found then, and the configuration points at it from then on.

#include <filesystem>

#include "mesh_vpn/config.hpp"
#include "setup/setup.hpp"

namespace vantorel_host::setup {

// Loads the key of `config.identity_path`, or the key beside the configuration when nothing
// is at that path (and sets `config.identity_path` to it), or makes a new key at that path
// when nothing in the host's state folder knows the host. `configuration_directory` holds the
// configuration file and its "administration" state folder.
Result<void> establish_identity(const std::filesystem::path& configuration_directory,
                                mesh_vpn::config::AppConfig& config);

}  // namespace vantorel_host::setup
