#include "host_identity/host_key.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "device_registry/files.hpp"
#include "host_pairing/files.hpp"
#include "mesh_vpn/identity.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::host_identity {

namespace host_key_detail {

namespace fs = std::filesystem;
using relay_lib::crypto::SigningKey;

enum class Record { Devices, Replacements, Account };

struct Knower {
  Record record;
  std::string_view file_name;
  std::string_view what;   // as "this host has ..."
  std::string_view whose;  // as "this host's ..."
};

constexpr Knower KNOWERS[] = {
    {Record::Devices, device_registry::REGISTRATIONS_FILE_NAME, "paired devices", "paired devices"},
    {Record::Replacements, device_registry::REPLACEMENTS_FILE_NAME, "pending device replacements",
     "pending device replacements"},
    {Record::Account, host_pairing::ACCOUNT_FILE_NAME, "an account link", "account link"},
};

// A state file that knows the host by its key, as the owner would name it.
struct KnowingFile {
  fs::path path;
  std::string_view what;
};

// Something is at the path, or it cannot be told: only a plain "not found" counts as absent.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t at = 0; at < items.size(); ++at) {
    if (at > 0) text += at + 1 == items.size() ? " and " : ", ";
    text += items[at];
  }
  return text;
}

struct Named {
  std::string held;   // "paired devices (/x/vantorel-devices.fb) and ..."
  std::string paths;  // "/x/vantorel-devices.fb and ..."
};

Named named(const std::vector<KnowingFile>& files) {
  std::vector<std::string> held;
  std::vector<std::string> paths;
  for (const auto& file : files) {
    held.push_back(std::string(file.what) + " (" + file.path.string() + ")");
    paths.push_back(file.path.string());
  }
  return {listed(held), listed(paths)};
}

HostKeyError missing_key(const KeyLookup& lookup, const std::vector<KnowingFile>& files) {
  std::string text = "Vantorel found no identity key at " + lookup.key.string();
  if (lookup.also_looked_at) text += " nor beside its configuration at " + lookup.also_looked_at->string();
  const fs::path back = lookup.also_looked_at.value_or(lookup.key);
  if (files.empty()) {
    text += ", the key this running host started with. Put the host's key file back at " + back.string() +
            " and start the VPN again, or restart the host to start over as a new host";
    return HostKeyError::refused(lookup.key, std::move(text));
  }
  const Named names = named(files);
  text += ", yet this host has " + names.held +
          " that know it by its key, and a new key would cut them off. Put the host's key file back at " +
          back.string() + ", or remove " + names.paths + " to start over as a new host";
  return HostKeyError::refused(lookup.key, std::move(text));
}

// The state files that know the host by its key: each one present (or that cannot be told
// absent), damaged or not.
std::vector<KnowingFile> files_knowing_host(const fs::path& state_directory) {
  std::vector<KnowingFile> found;
  if (state_directory.empty()) return found;
  for (const auto& knower : KNOWERS) {
    const fs::path path = state_directory / knower.file_name;
    if (present(path)) found.push_back({path, knower.what});
  }
  return found;
}

// Whether the file was made for the key; a file that cannot be read is an error naming it.
VpnResult<bool> made_for(Record record, const fs::path& state_directory, const fs::path& path,
                         const SigningKey& key) {
  if (record == Record::Account) {
    auto bound = host_pairing::account::bound_key(state_directory);
    if (!bound) return std::unexpected(std::move(bound.error()));
    const auto& bytes = key.verifying_key().as_bytes();
    return !*bound || std::ranges::equal(**bound, bytes);
  }
  auto stored = device_registry::read_registry(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return !*stored || (*stored)->host_identity == relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
}

// The key is there: each file that knows the host, and the running host, must know this key.
HostKeyResult<SigningKey> checked(const KeyLookup& lookup, SigningKey key) {
  std::vector<KnowingFile> strangers;
  bool devices_only = true;
  if (!lookup.state_directory.empty()) {
    for (const Knower& knower : KNOWERS) {
      const fs::path path = lookup.state_directory / knower.file_name;
      auto known = made_for(knower.record, lookup.state_directory, path, key);
      if (!known) return std::unexpected(HostKeyError::failed(std::move(known.error())));
      if (*known) continue;
      strangers.push_back({path, knower.whose});
      devices_only = devices_only && knower.record != Record::Account;
    }
  }
  const std::string shown = lookup.key.string();
  if (!strangers.empty()) {
    const Named names = named(strangers);
    return std::unexpected(HostKeyError::refused(
        lookup.key, "the identity key " + shown + " is not the key of this host's " + names.held +
                        ". Put this host's own key file back at " + shown + ", or remove " + names.paths + " to " +
                        (devices_only ? "pair the devices again" : "start over as a new host")));
  }
  if (lookup.running_identity &&
      *lookup.running_identity != relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key())) {
    return std::unexpected(HostKeyError::refused(
        lookup.key, "the identity key " + shown +
                        " is not the key this running host started with. Put that key file back at " + shown +
                        " and start the VPN again, or restart the host to take up this key"));
  }
  return key;
}

}  // namespace host_key_detail

HostKeyError HostKeyError::refused(std::filesystem::path key, std::string text) {
  HostKeyError error;
  error.key_ = std::move(key);
  error.refusal_ = std::move(text);
  return error;
}

HostKeyError HostKeyError::failed(VpnError error) {
  HostKeyError out;
  out.failure_ = std::move(error);
  return out;
}

std::string HostKeyError::text() const { return failure_ ? to_string(*failure_) : refusal_; }

VpnError HostKeyError::vpn_error() const { return failure_ ? *failure_ : VpnError::identity(key_, refusal_); }

HostKeyResult<relay_lib::crypto::SigningKey> load_host_key(const KeyLookup& lookup) {
  using identity::IdentityStore;
  auto key = IdentityStore::load_if_present(lookup.key);
  if (!key) return std::unexpected(HostKeyError::failed(std::move(key.error())));
  if (*key) return host_key_detail::checked(lookup, std::move(**key));
  const auto files = host_key_detail::files_knowing_host(lookup.state_directory);
  if (!files.empty() || lookup.running_identity) {
    return std::unexpected(host_key_detail::missing_key(lookup, files));
  }
  auto made = IdentityStore::load_or_generate(lookup.key);
  if (!made) return std::unexpected(HostKeyError::failed(std::move(made.error())));
  // Another process may have made the key in the meantime: what it made is checked as any key.
  return host_key_detail::checked(lookup, std::move(*made));
}

}  // namespace mesh_vpn::host_identity
