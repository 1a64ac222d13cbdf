/*
 * Keeps paired devices in two maps, registrations and waiting replacements, and serves readers
 * from lists derived from them. A writer takes the unique lock, edits copies of the maps and hands
 * them to commit_locked, which persists them, swaps them in, calls rebuild_locked and publishes
 * the next revision. Readers of the state hold the shared lock just for a lookup or a pointer
 * copy. load is the entry point: it reads both files, builds the object and withdraws what was
 * still unconfirmed before returning the registry.
 */
#include "device_registry/registry.hpp"

#include <mutex>

namespace mesh_vpn::device_registry {

namespace registry_detail {

// Keeps only the sending half, since receivers are made later through subscribe. The starting
// value 0 equals the initial revision_, so channel and counter agree before the first commit.
platform::runtime::watch::Sender<std::uint64_t> revision_channel() {
  return std::move(platform::runtime::watch::channel<std::uint64_t>(0).first);
}

}  // namespace registry_detail

VpnResult<std::shared_ptr<DeviceRegistry>> DeviceRegistry::load(const std::filesystem::path& state_directory,
                                                                 std::string host_identity) {
  auto registrations = read_registry(state_directory / REGISTRATIONS_FILE_NAME);
  if (!registrations) return std::unexpected(std::move(registrations.error()));
  auto replacements = read_registry(state_directory / REPLACEMENTS_FILE_NAME);
  if (!replacements) return std::unexpected(std::move(replacements.error()));
  auto maps = loaded_maps(host_identity, *registrations, *replacements, state_directory / REGISTRATIONS_FILE_NAME,
                         state_directory / REPLACEMENTS_FILE_NAME);
  if (!maps) return std::unexpected(std::move(maps.error()));
  auto registry = std::make_shared<DeviceRegistry>(Private{}, state_directory, std::move(host_identity), std::move(*maps));
  // Unconfirmed registrations never outlive a restart.
  if (auto rejected = registry->reject_unconfirmed(); !rejected) return std::unexpected(std::move(rejected.error()));
  return registry;
}

// Calls rebuild_locked without the lock, which holds because no other thread can reach the object
// during construction. Without that call the shared list pointers would stay null until the first
// commit.
DeviceRegistry::DeviceRegistry(Private, std::filesystem::path state_directory, std::string host_identity,
                               LoadedMaps maps)
    : state_directory_(std::move(state_directory)),
      host_identity_(std::move(host_identity)),
      registrations_(std::move(maps.registrations)),
      replacements_(std::move(maps.replacements)),
      revision_sender_(registry_detail::revision_channel()) {
  rebuild_locked();
}

// Looks in the replacements first, so for a confirmed device that was paired again this returns
// the new, unconfirmed registration, while confirmed_revision still lists the device.
std::optional<DeviceRegistration> DeviceRegistry::registration(std::string_view identity) const {
  std::shared_lock lock(mutex_);
  if (auto replacement = replacements_.find(identity); replacement != replacements_.end()) return replacement->second;
  if (auto stable = registrations_.find(identity); stable != registrations_.end()) return stable->second;
  return std::nullopt;
}

// Copies a pointer, not the devices. The list behind it is not edited once rebuild_locked has
// published it, so the caller may keep reading it after the lock is released and a later commit
// has put another in its place.
RegistrySnapshot DeviceRegistry::snapshot() const {
  std::shared_lock lock(mutex_);
  return {shared_registrations_, revision_, !unconfirmed_.empty()};
}

ConfirmedRevision DeviceRegistry::confirmed_revision() const {
  std::shared_lock lock(mutex_);
  return {revision_, shared_confirmed_};
}

std::uint64_t DeviceRegistry::revision() const {
  std::shared_lock lock(mutex_);
  return revision_;
}

platform::runtime::watch::Receiver<std::uint64_t> DeviceRegistry::subscribe() const {
  return revision_sender_.subscribe();
}

// Stores a pairing as unconfirmed and returns the revision that contains it. A repeat of the
// registration already held writes nothing and returns the current revision.
VpnResult<std::uint64_t> DeviceRegistry::insert_pending(const DeviceRegistration& registration) {
  std::unique_lock lock(mutex_);
  const std::string& identity = registration.client_identity;
  const auto replacement = replacements_.find(identity);
  const auto stable = registrations_.find(identity);
  const DeviceRegistration* held = replacement != replacements_.end() ? &replacement->second
                                   : stable != registrations_.end()    ? &stable->second
                                                                       : nullptr;
  if (held != nullptr && *held == registration) return revision_;
  // Only a new identity counts against the limit: with 128 devices registered, a 129th is refused,
  // but any of the 128 can still pair again.
  if (stable == registrations_.end() && registrations_.size() >= REGISTRY_MAX_DEVICES) {
    return std::unexpected(VpnError::state("Vantorel device capacity is exhausted"));
  }
  DeviceRegistration pending = registration;
  // Whatever flag the caller passed, a new pairing has to go through confirm.
  pending.confirmed = false;
  if (stable != registrations_.end() && stable->second.confirmed) {
    // Paired again: the confirmed registration stays in force until this one is confirmed.
    RegistrationMap replacements = replacements_;
    replacements.insert_or_assign(identity, std::move(pending));
    return commit_locked(std::nullopt, std::move(replacements), WriteOrder::RegistrationsFirst);
  }
  // A first pairing, or one over a registration that was itself unconfirmed, takes the slot
  // directly, as there is no confirmed state to preserve.
  RegistrationMap registrations = registrations_;
  registrations.insert_or_assign(identity, std::move(pending));
  return commit_locked(std::move(registrations), std::nullopt, WriteOrder::RegistrationsFirst);
}

// Turns the pending registration into the stable one. It looks at the replacement first, so the
// ids must be those of the latest pairing; ids of an earlier one get a security error. Repeating a
// confirmation that already took effect returns the current revision without a write.
VpnResult<std::uint64_t> DeviceRegistry::confirm(std::string_view identity, const Uuid& pairing_id,
                                                 const Uuid& confirmation_request_id) {
  std::unique_lock lock(mutex_);
  const auto replacement = replacements_.find(identity);
  const auto stable = registrations_.find(identity);
  const DeviceRegistration* found = replacement != replacements_.end() ? &replacement->second
                                    : stable != registrations_.end()    ? &stable->second
                                                                        : nullptr;
  if (found == nullptr) return std::unexpected(VpnError::state("pending Vantorel device disappeared"));
  if (found->pairing_id != pairing_id || found->confirmation_request_id != confirmation_request_id) {
    return std::unexpected(VpnError::security("device confirmation does not match the pending registration"));
  }
  if (found->confirmed) return revision_;
  RegistrationMap registrations = registrations_;
  RegistrationMap replacements = replacements_;
  DeviceRegistration confirmed = *found;
  confirmed.confirmed = true;
  replacements.erase(std::string(identity));
  registrations.insert_or_assign(std::string(identity), std::move(confirmed));
  // Registrations first: a crash before the second write leaves a replacement with the ids of
  // the registration it became, which the load drops.
  return commit_locked(std::move(registrations), std::move(replacements), WriteOrder::RegistrationsFirst);
}

VpnResult<bool> DeviceRegistry::remove_pairing(std::string_view identity, const Uuid& pairing_id) {
  std::unique_lock lock(mutex_);
  return remove_locked(identity, &pairing_id);
}

VpnResult<bool> DeviceRegistry::remove(std::string_view identity) {
  std::unique_lock lock(mutex_);
  return remove_locked(identity, nullptr);
}

// The caller holds the unique lock, since std::shared_mutex cannot be locked again by the same
// thread. A null pairing_id removes whatever registration is held; otherwise a different id
// returns false and nothing is written, which protects a registration that a later pairing has put
// in the slot.
VpnResult<bool> DeviceRegistry::remove_locked(std::string_view identity, const Uuid* pairing_id) {
  const auto stable = registrations_.find(identity);
  if (stable == registrations_.end()) return false;
  if (pairing_id != nullptr && stable->second.pairing_id != *pairing_id) return false;
  RegistrationMap registrations = registrations_;
  registrations.erase(std::string(identity));
  std::optional<RegistrationMap> replacements;
  if (replacements_.contains(identity)) {
    replacements = replacements_;
    replacements->erase(std::string(identity));
  }
  // Replacements first: a crash before the second write must not leave a replacement whose
  // stable registration is gone, which would refuse the next load.
  auto committed = commit_locked(std::move(registrations), std::move(replacements), WriteOrder::ReplacementsFirst);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return true;
}

VpnResult<bool> DeviceRegistry::reject_unconfirmed() {
  std::unique_lock lock(mutex_);
  // unconfirmed_ also names confirmed devices with a waiting replacement, so an empty set means
  // neither map holds a pending entry.
  if (unconfirmed_.empty()) return false;
  RegistrationMap registrations;
  for (const auto& [identity, registration] : registrations_) {
    if (registration.confirmed) registrations.emplace(identity, registration);
  }
  // Every confirmed registration stays, so replacements still on disk after a crash between
  // the writes keep their stable registrations.
  auto committed = commit_locked(std::move(registrations), RegistrationMap{}, WriteOrder::RegistrationsFirst);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return true;
}

// An empty optional means that map is unchanged: its file is not written and the map in memory
// stays. Both writes come before the first assignment, so on an error readers keep the old lists
// and the revision does not advance.
VpnResult<std::uint64_t> DeviceRegistry::commit_locked(std::optional<RegistrationMap> registrations,
                                                       std::optional<RegistrationMap> replacements,
                                                       WriteOrder order) {
  const auto write_registrations = [&]() -> VpnResult<void> {
    if (!registrations) return {};
    return persist_map(*registrations, host_identity_, registrations_path(), REGISTRATIONS_LABEL);
  };
  const auto write_replacements = [&]() -> VpnResult<void> {
    if (!replacements) return {};
    return persist_map(*replacements, host_identity_, replacements_path(), REPLACEMENTS_LABEL);
  };
  const bool registrations_first = order == WriteOrder::RegistrationsFirst;
  if (auto first = registrations_first ? write_registrations() : write_replacements(); !first) {
    return std::unexpected(std::move(first.error()));
  }
  if (auto second = registrations_first ? write_replacements() : write_registrations(); !second) {
    return std::unexpected(std::move(second.error()));
  }
  if (registrations) registrations_ = std::move(*registrations);
  if (replacements) replacements_ = std::move(*replacements);
  rebuild_locked();
  ++revision_;
  // Published under the lock: a watcher woken by a revision reads at least that revision.
  revision_sender_.send_replace(revision_);
  return revision_;
}

// Example: device A is confirmed and has a replacement, device B is unconfirmed. The list then
// holds A's replacement and B, the confirmed list holds A, and unconfirmed_ holds A and B. New
// vectors are allocated each time because earlier snapshots may still hold the old ones.
void DeviceRegistry::rebuild_locked() {
  unconfirmed_.clear();
  auto list = std::make_shared<std::vector<DeviceRegistration>>();
  auto confirmed = std::make_shared<std::vector<std::string>>();
  list->reserve(registrations_.size());
  for (const auto& [identity, registration] : registrations_) {
    const auto replacement = replacements_.find(identity);
    list->push_back(replacement != replacements_.end() ? replacement->second : registration);
    if (registration.confirmed) confirmed->push_back(identity);
    if (!registration.confirmed || replacement != replacements_.end()) unconfirmed_.insert(identity);
  }
  shared_registrations_ = std::move(list);
  shared_confirmed_ = std::move(confirmed);
}

}  // namespace mesh_vpn::device_registry
