// The runtime's answers to the host administration: the device list and removal, the
// password-access state, and the owner's changes of the access password and of file
// sharing, each written to its file before it becomes visible in memory.

#include <utility>

#include "home_runtime/runtime.hpp"
#include "home_runtime/settings_files.hpp"
#include "mesh_vpn/identity.hpp"
#include "mesh_vpn/pairing/host_address.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"

namespace mesh_vpn::home_runtime {

namespace rt = platform::runtime;

namespace administration_detail {

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
  // Counting characters rather than bytes keeps the minimum length the same for every script.
  std::size_t count = 0;
  for (const char byte : text) {
    // Continuation bytes have the form 10xxxxxx. For the two bytes C3 A9 the mask gives C0, which
    // counts, and then 80, which does not, so the pair adds one.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace administration_detail

// Does not fail as a whole: when the address cannot be encoded, the configured flag is still
// returned and the address stays empty.
HomePasswordAccessState HomeHostRuntime::password_access_status() const {
  HomePasswordAccessState state{password_access_->configured(), std::nullopt};
  auto address = pairing::host_address::encode_home_host_address(host_identity_);
  if (address) {
    state.host_address = std::move(*address);
  } else {
    VLOG_WARN(PASSWORD_LOG_TARGET, "Home host address could not be encoded", {"error", to_string(address.error())});
  }
  return state;
}

// The rows come from one registry snapshot and one attachment, both taken before the first
// suspension. The connected flags are looked up one by one, so they can reflect slightly different
// moments. With no run attached, each device is listed as not connected.
rt::Task<std::vector<HostDevice>> HomeHostRuntime::devices() {
  const device_registry::RegistrySnapshot snapshot = registry_->snapshot();
  const std::optional<Attachment> attached = attachment();
  std::vector<HostDevice> list;
  list.reserve(snapshot.registrations->size());
  for (const auto& registration : *snapshot.registrations) {
    bool connected = false;
    if (attached) {
      // The lookup drops an expired lease and reports it as absent.
      auto looking = attached->admission->by_identity(registration.client_identity);
      const admission::ClientLeaseHandle lease = co_await std::move(looking);
      connected = lease != nullptr;
    }
    HostDevice row{registration.client_identity, registration.display_name, registration.confirmed, connected};
    list.push_back(std::move(row));
  }
  co_return list;
}

// Permit is a local of the coroutine, so the registry lock is held through the removal and the
// notification. A failed acquire is answered with Internal before the registry is touched.
rt::Task<std::expected<void, HomePairingError>> HomeHostRuntime::remove_device(std::string identity) {
  auto acquiring = registry_lock_->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(HomePairingError::Internal);
  // The removal runs on a blocking worker. The lambda captures copies, because identity is still
  // needed for the log line after the await.
  auto removing = rt::spawn_blocking([registry = registry_, identity] { return registry->remove(identity); });
  auto removed = co_await std::move(removing);
  // The result has three layers: whether the worker ran, whether the registry call succeeded, and
  // whether a device was removed. The first two both end as Internal, but just a registry error
  // has a text to log here.
  if (!removed || !*removed) {
    if (removed) {
      VLOG_WARN(LOG_TARGET, "Home device could not be removed", {"error", to_string(removed->error())});
    }
    co_return std::unexpected(HomePairingError::Internal);
  }
  // A successful call that yields false means the identity was not registered. It returns before
  // the notification, since nothing changed.
  if (!**removed) co_return std::unexpected(HomePairingError::UnknownDevice);
  VLOG_INFO(LOG_TARGET, "Home device removed in the host administration", {"client", identity::identity_label(identity)});
  status_->notify_now();
  co_return std::expected<void, HomePairingError>();
}

// An absent password removes the protection: the same path then saves and installs an empty
// verifier. The steps run in the order length check, lock, hash, save, install, revoke, notify,
// and a failure at any of them up to the install returns at once.
rt::Task<std::expected<void, HomePasswordAccessError>> HomeHostRuntime::set_access_password(
    std::optional<home::HomeAccessPassword> password) {
  // The length is checked before the lock is taken, so a short password is refused without waiting
  // for another change.
  if (password && administration_detail::scalar_count(password->expose()) < ACCESS_PASSWORD_MIN_CHARS) {
    co_return std::unexpected(HomePasswordAccessError::InvalidPassword);
  }
  auto acquiring = password_lock_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(HomePasswordAccessError::Internal);
  // Read under the lock and before the replacement, since afterwards the old state is gone; the
  // log line below needs it.
  const bool was_configured = password_access_->configured();

  std::optional<std::string> verifier;
  if (password) {
    // The hashing task gets its own SecretString, so the reset on the next line can drop this
    // coroutine's password before it suspends for the hash.
    auto hashing = admission::password_access::hash_access_password(platform::SecretString(password->expose()));
    password.reset();
    auto hashed = co_await std::move(hashing);
    if (!hashed || !*hashed) co_return std::unexpected(HomePasswordAccessError::Internal);
    verifier = std::move(**hashed);
  }

  // The worker captures its own copy of the verifier, and the string_view it passes on points into
  // that copy. The original remains available for the install below.
  auto saving = rt::spawn_blocking([directory = state_directory_, verifier] {
    return password_access::save_password_hash(directory, verifier ? std::optional<std::string_view>(*verifier)
                                                                   : std::nullopt);
  });
  auto saved = co_await std::move(saving);
  if (!saved || !*saved) {
    // An outer failure comes from the worker and an inner one from the save, so the text is taken
    // from whichever failed. Both are reported to the owner as Storage.
    const std::string error = saved ? to_string(saved->error()) : rt::to_string(saved.error());
    VLOG_WARN(PASSWORD_LOG_TARGET, "Home access password verifier could not be saved", {"error", error});
    co_return std::unexpected(HomePasswordAccessError::Storage);
  }
  // The file holds the new verifier from here on, even if installing it fails.
  if (!password_access_->replace(verifier ? std::optional<std::string_view>(*verifier) : std::nullopt)) {
    co_return std::unexpected(HomePasswordAccessError::Internal);
  }
  // A first password logs configured true and replaced false, a change logs true and true, and a
  // removal logs false and false.
  VLOG_INFO(PASSWORD_LOG_TARGET, "Home access password changed in the host administration",
            {"configured", verifier.has_value()}, {"replaced", was_configured && verifier.has_value()});
  // Leases are revoked once the new verifier is installed, so a failed save or install leaves the
  // existing password leases alone. Without an attached run there is no admission to ask and the
  // step is skipped.
  if (const std::optional<Attachment> attached = attachment()) {
    auto revoking = attached->admission->revoke_password_leases();
    co_await std::move(revoking);
  }
  status_->notify_now();
  co_return std::expected<void, HomePasswordAccessError>();
}

// Saves first and publishes second, so a failed save leaves the value in memory unchanged. The
// lock spans both steps, which keeps two calls from saving in one order and publishing in the
// other.
rt::Task<VpnResult<void>> HomeHostRuntime::set_file_sharing(bool enabled) {
  auto acquiring = sharing_lock_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(VpnError::state("Home file sharing lock closed"));
  auto saving = rt::spawn_blocking(
      [directory = state_directory_, enabled] { return file_sharing::save_file_sharing(directory, enabled); });
  auto saved = co_await std::move(saving);
  if (!saved || !*saved) {
    VpnError error = saved ? std::move(saved->error()) : VpnError::state("Home file sharing worker failed");
    VLOG_WARN(FILE_SHARING_LOG_TARGET, "Home file sharing setting could not be saved", {"error", to_string(error)});
    co_return std::unexpected(std::move(error));
  }
  // The file is written even when the value is the same, but the publication, the log line and the
  // notification happen just on a real change.
  if (file_sharing_.borrow() != enabled) {
    file_sharing_.send_replace(enabled);
    VLOG_INFO(FILE_SHARING_LOG_TARGET, "Home file sharing changed in the host administration", {"enabled", enabled});
    status_->notify_now();
  }
  co_return VpnResult<void>();
}

}  // namespace mesh_vpn::home_runtime
