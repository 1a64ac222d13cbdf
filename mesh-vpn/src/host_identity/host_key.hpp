#pragma once
// The host's identity key, as every path that loads it takes it: the host's start, each start
// of its VPN backend, `init` and `identity --create`. Whatever knows the host by its key keeps
// it: the state files (the device registry, the pending device replacements, the account
// link) and a running host, which shows the identity it started with. A missing key is made
// only where nothing knows the host; a missing key where something does, or a key that one of
// them was not made for, is refused with a text that names the key, each file and what to do.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mesh_vpn/error.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace mesh_vpn::host_identity {

// Where the key is looked for and what knows the host.
struct KeyLookup {
  std::filesystem::path key;  // loaded from here, or made here
  // Looked at as well and found empty: where the owner is told to put the key back.
  std::optional<std::filesystem::path> also_looked_at = std::nullopt;
  std::filesystem::path state_directory = {};  // the host's state folder; empty: none
  std::optional<std::string> running_identity = std::nullopt;  // the identity a running host started with
};

// The rule's refusal (its text names the key, each file and what to do), or a key or state
// file that could not be read.
class HostKeyError {
 public:
  static HostKeyError refused(std::filesystem::path key, std::string text);
  static HostKeyError failed(VpnError error);

  // For the owner: the refusal whole, or the failure's text.
  std::string text() const;
  // As the engine reports a run that could not start: a refusal is an identity error at the key.
  VpnError vpn_error() const;

 private:
  std::filesystem::path key_;
  std::string refusal_;
  std::optional<VpnError> failure_;
};

template <class T>
using HostKeyResult = std::expected<T, HostKeyError>;

// The key at `lookup.key`, or a new key made there when nothing knows the host.
HostKeyResult<relay_lib::crypto::SigningKey> load_host_key(const KeyLookup& lookup);

}  // namespace mesh_vpn::host_identity
