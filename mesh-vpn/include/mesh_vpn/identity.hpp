#pragma once
// The engine's member identity: an Ed25519 key whose 32-byte seed lives in the identity key
// file. The file is created once, published atomically (a complete temporary file is moved
// into place only if nothing is there yet, so a crash never leaves a short key and two
// processes that start at once end with one identity), and never rewritten. A temporary file
// that a crash left, holding a seed, is removed by the next load_or_generate. The key file is
// read without following links and only as an owner-only regular file of exactly 32 bytes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/error.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace mesh_vpn::identity {

struct IdentityStore {
  // The signing key in the file, or VpnError::Identity naming the path.
  static VpnResult<relay_lib::crypto::SigningKey> load(const std::filesystem::path& path);
  // As load, none when nothing is at the path.
  static VpnResult<std::optional<relay_lib::crypto::SigningKey>> load_if_present(const std::filesystem::path& path);
  // As load, creating the file (and its missing directories) first when it does not exist;
  // first removes the temporary files of the path that a crash left.
  static VpnResult<relay_lib::crypto::SigningKey> load_or_generate(const std::filesystem::path& path);
  // The 43-character identity text of the key in the file.
  static VpnResult<std::string> public_key(const std::filesystem::path& path);
};

// The identity as the engine's logs show it: 23 characters or more become the first 14, an
// ellipsis and the last 8; shorter texts stay whole.
std::string identity_label(std::string_view text);

}  // namespace mesh_vpn::identity
