#pragma once
// The Home host's durable list of paired devices. A device enters unconfirmed when its pairing
// completes, becomes confirmed when the maker's service confirms it, and leaves when the owner
// removes it or its enrollment fails; a confirmed device paired again keeps its registration
// while the new one waits beside it as a replacement. Two files hold the state; every change
// is on disk before readers see it and raises the revision that watchers wait on.
//
// Crash safety: each file is replaced whole, and the writers that change both order the
// writes so that a crash between them leaves files that load, with no confirmed device lost:
// a confirmation writes the registrations first (the stale replacement it leaves is dropped
// at load), a removal writes the replacements first (a replacement never outlives its stable
// registration on disk), and the withdrawal of unconfirmed devices keeps every confirmed one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device_registry/files.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/runtime/watch.hpp"

namespace mesh_vpn::device_registry {

using relay_lib::device_registry::Uuid;

inline constexpr std::size_t REGISTRY_MAX_DEVICES = 128;

using RegistrationList = std::shared_ptr<const std::vector<DeviceRegistration>>;
using ConfirmedList = std::shared_ptr<const std::vector<std::string>>;

struct RegistrySnapshot {
  RegistrationList registrations;  // one per device in identity order; a replacement stands in
  std::uint64_t revision = 0;
  bool pending = false;            // some device waits for its confirmation
};

struct ConfirmedRevision {
  std::uint64_t revision = 0;
  ConfirmedList confirmed;  // identity texts of the confirmed registrations, in byte order
};

class DeviceRegistry {
  struct Private {};

 public:
  // Reads both files of the state directory for the host, applies the load rules, then
  // withdraws the unconfirmed registrations (which may rewrite both files).
  static VpnResult<std::shared_ptr<DeviceRegistry>> load(const std::filesystem::path& state_directory,
                                                         std::string host_identity);

  DeviceRegistry(Private, std::filesystem::path state_directory, std::string host_identity, LoadedMaps maps);
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Readers.
  std::optional<DeviceRegistration> registration(std::string_view identity) const;
  RegistrySnapshot snapshot() const;
  ConfirmedRevision confirmed_revision() const;
  std::uint64_t revision() const;
  platform::runtime::watch::Receiver<std::uint64_t> subscribe() const;

  // Writers. They write files under the registry's lock: run them on the blocking pool.
  VpnResult<std::uint64_t> insert_pending(const DeviceRegistration& registration);
  VpnResult<std::uint64_t> confirm(std::string_view identity, const Uuid& pairing_id,
                                   const Uuid& confirmation_request_id);
  VpnResult<bool> remove_pairing(std::string_view identity, const Uuid& pairing_id);
  VpnResult<bool> remove(std::string_view identity);
  VpnResult<bool> reject_unconfirmed();

  std::filesystem::path registrations_path() const { return state_directory_ / REGISTRATIONS_FILE_NAME; }
  std::filesystem::path replacements_path() const { return state_directory_ / REPLACEMENTS_FILE_NAME; }

 private:
  enum class WriteOrder : std::uint8_t { RegistrationsFirst, ReplacementsFirst };

  // Writes the changed maps in the order given, then, only when every write succeeded, puts
  // them in place, rebuilds the shared lists and publishes the next revision. Write lock held.
  VpnResult<std::uint64_t> commit_locked(std::optional<RegistrationMap> registrations,
                                         std::optional<RegistrationMap> replacements, WriteOrder order);
  VpnResult<bool> remove_locked(std::string_view identity, const Uuid* pairing_id);
  void rebuild_locked();

  const std::filesystem::path state_directory_;
  const std::string host_identity_;

  mutable std::shared_mutex mutex_;
  RegistrationMap registrations_;
  RegistrationMap replacements_;
  std::set<std::string, std::less<>> unconfirmed_;
  RegistrationList shared_registrations_;
  ConfirmedList shared_confirmed_;
  std::uint64_t revision_ = 0;
  platform::runtime::watch::Sender<std::uint64_t> revision_sender_;
};

}  // namespace mesh_vpn::device_registry
