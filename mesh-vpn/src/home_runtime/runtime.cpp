/*
 * Loads the Home host's lasting state, ties it to one service run at a time, and answers pairing
 * and admission questions from both. load builds the object from the state directory. attach then
 * records the run in attachment_ and gives the pairing host the sending end of a commit channel,
 * while the session it returns carries the receiving end. detach takes both away and ends a
 * pairing still in progress. The whitelist methods copy the registry's confirmed devices into the
 * run's admission and start over when the registry's revision moves meanwhile.
 */
#include "home_runtime/runtime.hpp"

#include <algorithm>
#include <utility>

#include "home_runtime/settings_files.hpp"
#include "host_pairing/files.hpp"
#include "mesh_vpn/pairing/codec.hpp"
#include "platform/log.hpp"
#include "platform/runtime/mpsc.hpp"

namespace mesh_vpn::home_runtime {

namespace rt = platform::runtime;

HomeHostRuntime::HomeHostRuntime(Private, std::filesystem::path state_directory, std::string host_identity,
                                 std::shared_ptr<telemetry::Telemetry> status,
                                 mesh::host_reporting::ReporterTransport reporter_transport,
                                 std::shared_ptr<device_registry::DeviceRegistry> registry,
                                 std::shared_ptr<admission::HomePasswordAccess> password_access,
                                 rt::watch::Sender<bool> file_sharing, const platform::Clock& clock)
    : state_directory_(std::move(state_directory)),
      host_identity_(std::move(host_identity)),
      status_(std::move(status)),
      reporter_transport_(std::move(reporter_transport)),
      registry_(std::move(registry)),
      password_access_(std::move(password_access)),
      pairing_(pairing::PairingHost::make(clock)),
      reporting_(std::make_shared<device_registry::HostReportingControl>()),
      file_sharing_(std::move(file_sharing)) {}

VpnResult<std::shared_ptr<HomeHostRuntime>> HomeHostRuntime::load(
    const std::filesystem::path& state_directory, std::string host_identity,
    std::shared_ptr<telemetry::Telemetry> status, mesh::host_reporting::ReporterTransport reporter_transport,
    const platform::Clock& clock) {
  // A relative path would depend on the process's working directory, and the directory is used
  // again long after this load, for instance by every attach.
  if (!state_directory.is_absolute()) return std::unexpected(VpnError::config(std::string(STATE_DIRECTORY_RELATIVE_TEXT)));
  auto registry = device_registry::DeviceRegistry::load(state_directory, host_identity);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto verifier = password_access::load_password_hash(state_directory);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  // The outer dereference opens the result and the inner one the optional, so a missing file
  // becomes nullopt here. The view points into verifier, which lives until load returns.
  auto access = admission::HomePasswordAccess::create(*verifier ? std::optional<std::string_view>(**verifier)
                                                                 : std::nullopt);
  if (!access) return std::unexpected(std::move(access.error()));
  auto sharing = file_sharing::load_file_sharing(state_directory);
  if (!sharing) return std::unexpected(std::move(sharing.error()));
  // The host identity is moved only here because the registry load above still reads it.
  // make_shared needs a public constructor, and the Private tag marks load as the way in. Owning
  // the object through a shared_ptr is also what lets attach call shared_from_this.
  return std::make_shared<HomeHostRuntime>(Private{}, state_directory, std::move(host_identity), std::move(status),
                                           std::move(reporter_transport), std::move(*registry), std::move(*access),
                                           std::move(*sharing), clock);
}

// --- runs ---

HomeHostSession HomeHostRuntime::attach(std::shared_ptr<GatewayAdmission> admission, const config::AppConfig& config) {
  // Each run gets its own channel, so a pair id queued for an earlier run cannot turn up in this
  // one.
  auto [commit_sender, commit_receiver] = rt::mpsc::channel<pairing::PairSessionId>(pairing::COMMIT_CHANNEL_CAPACITY);
  {
    auto locked = pairing_->state();
    // A configuration without the section clears the name, so the one from an earlier run does not
    // linger.
    locked.state.host_name =
        config.vantorel ? std::optional<std::string>(config.vantorel->display_name) : std::nullopt;
  }
  std::optional<platform::uuid::Uuid> account_host_id;
  if (config.vantorel) {
    // The binding sets the section of a copy without one: a host id only when a binding
    // exists and was made for this host's key.
    config::AppConfig bound = config;
    // With the configuration's own section left in place, the host id comparison below could end
    // up matching the configuration against itself and prove nothing about the saved binding.
    bound.vantorel.reset();
    auto loaded = host_pairing::account::load(state_directory_, bound);
    if (!loaded) {
      // The run goes on with an empty account_host_id, which account_linked reads as not linked:
      // invitations then fail with AccountNotLinked and admission is denied with HostNotLinked.
      VLOG_WARN(LOG_TARGET, "Vantorel account binding could not be verified", {"error", to_string(loaded.error())});
    } else if (bound.vantorel && bound.vantorel->host_id == config.vantorel->host_id) {
      account_host_id = config.vantorel->host_id;
    }
  }
  {
    std::lock_guard guard(attachment_lock_);
    // This overwrites whatever attachment was there. The admission is copied, not moved, because
    // the session returned below needs it too.
    attachment_ = Attachment{config.identity_path, config.vantorel, admission, account_host_id};
  }
  // The committer goes in after the attachment is filled, so pairing gets a way to commit only
  // once there is a run to commit to.
  pairing_->set_committer(std::move(commit_sender));
  status_->notify_now();
  return HomeHostSession(shared_from_this(), std::move(commit_receiver), std::move(admission));
}

// Undoes attach in the opposite order: the committer goes first so that no new commit can be
// handed over while the active pairing is being ended, and the attachment goes last. The two locks
// are taken one after the other, so attachment() can still return the run for a moment after
// pairing has stopped.
void HomeHostRuntime::detach() {
  pairing_->set_committer(std::nullopt);
  bool ended = false;
  {
    auto locked = pairing_->state();
    if (locked.state.active) {
      pairing::PairingSnapshot outcome{pairing::PairingSnapshot::Rejected{}};
      // The flag must be read before active is reset below. A pairing that was already committing
      // ends as Failed, since its enrollment was under way, and one that had not got that far ends
      // as Rejected.
      if (locked.state.active->committing) {
        outcome = pairing::PairingSnapshot{pairing::PairingSnapshot::Failed{pairing::EnrollmentFailure::Unspecified}};
      }
      locked.state.active.reset();
      locked.state.outcome = std::move(outcome);
      // The revision moves under the same lock as the outcome, so a reader holding that lock
      // cannot see the new outcome beside the old number.
      ++locked.state.revision;
      ended = true;
    }
  }
  // The flag carries the result out of the block, so waiters are told after the pairing lock is
  // released, and only if a pairing really ended.
  if (ended) pairing_->notify_change();
  {
    std::lock_guard guard(attachment_lock_);
    attachment_.reset();
  }
  status_->notify_now();
}

HomeHostDetach::~HomeHostDetach() {
  // A moved-from guard holds a null pointer, so only the guard that ended up with the runtime
  // detaches it.
  if (runtime_) runtime_->detach();
}

std::optional<Attachment> HomeHostRuntime::attachment() const {
  std::lock_guard guard(attachment_lock_);
  // The caller gets a copy it can use without the mutex. Its shared_ptr keeps the admission alive
  // even after a detach, so the copy may describe a run that has ended.
  return attachment_;
}

VpnResult<config::AppConfig> HomeHostRuntime::admission_config(config::AppConfig config) const {
  if (config.mode != config::VpnMode::Gateway) return std::unexpected(VpnError::config(std::string(GATEWAY_MODE_TEXT)));
  if (!config.home_host) return std::unexpected(VpnError::config(std::string(NO_HOME_NETWORK_TEXT)));
  config.home_host->allow_home_internet = config.host_access == config::HostAccessMode::Internet;
  // The list is enabled even when no device is confirmed, which gives an enabled, empty list. The
  // values are a snapshot; later registry changes reach the admission through apply_whitelist.
  config.whitelist_enabled = true;
  const device_registry::ConfirmedList confirmed = registry_->confirmed_revision().confirmed;
  config.whitelist.assign(confirmed->begin(), confirmed->end());
  return config;
}

bool HomeHostRuntime::account_linked(const Attachment& attachment) const {
  // The status is asked on each call, so a link can be lost during a run without a new attach.
  // With account id A, a reported B leaves the host linked and a reported A does not. Without the
  // first test, an attachment with no account id would count as linked as soon as any host was
  // reported.
  return attachment.account_host_id && status_->unrecognised_host() != attachment.account_host_id;
}

std::optional<home::HomeAccessDenial> HomeHostRuntime::admission_denial() const {
  // The mutex stays held while account_linked reads the status, which fits the lock order given in
  // the header.
  std::lock_guard guard(attachment_lock_);
  if (!attachment_) return home::HomeAccessDenial::PolicyPending;
  if (!account_linked(*attachment_)) return home::HomeAccessDenial::HostNotLinked;
  return std::nullopt;
}

// --- the administration's device pairing ---

std::expected<HomePairingInvitation, HomePairingError> HomeHostRuntime::create_invitation() {
  // Working on a copy releases the attachment mutex before the pairing host's locks are needed, as
  // the two must not be held together.
  const std::optional<Attachment> attached = attachment();
  if (!attached) return std::unexpected(HomePairingError::HostStopped);
  if (!account_linked(*attached)) return std::unexpected(HomePairingError::AccountNotLinked);
  const pairing::RevisedSnapshot current = pairing_->status();
  if (std::holds_alternative<pairing::PairingSnapshot::Inviting>(current.snapshot.state) ||
      std::holds_alternative<pairing::PairingSnapshot::Comparing>(current.snapshot.state)) {
    return std::unexpected(HomePairingError::Busy);
  }
  if (!pairing::codec::validate_identity(host_identity_)) return std::unexpected(HomePairingError::Busy);
  auto created = pairing_->create(host_identity_);
  // The state can change between the check above and this call, so a refusal by the pairing host
  // itself is reported as Busy as well.
  if (!created) return std::unexpected(HomePairingError::Busy);
  const pairing::PairingInvitation invitation = created->invitation;
  // The lifetime goes beside the text, not inside it.
  auto text = pairing::codec::encode_pairing_invitation(invitation);
  if (!text) return std::unexpected(HomePairingError::Internal);
  status_->notify_now();
  return HomePairingInvitation{std::move(*text), pairing::INVITATION_LIFETIME, invitation.invitation_id};
}

std::expected<void, HomePairingError> HomeHostRuntime::cancel(const pairing::PairInvitationId& invitation_id) {
  if (!pairing_->cancel(invitation_id)) return std::unexpected(HomePairingError::Changed);
  status_->notify_now();
  return {};
}

std::expected<pairing::PairingSnapshot, HomePairingError> HomeHostRuntime::decide(
    const pairing::PairSessionId& pair_id, const pairing::OwnerDecision& decision) {
  auto decided = pairing_->decide(pair_id, decision);
  if (!decided) return std::unexpected(HomePairingError::Changed);
  status_->notify_now();
  return std::move(*decided);
}

// --- the allowed-device list ---

rt::Task<VpnResult<bool>> HomeHostRuntime::apply_whitelist(std::shared_ptr<GatewayAdmission> admission,
                                                           std::optional<DeviceRegistration> pending) {
  for (;;) {
    // One call gives both the list and its revision, so the test at the end compares against the
    // state the list was built from. Built at revision 7 and still at 7 after the installation,
    // the loop ends; at 8 it makes another pass. The number of passes has no limit.
    const device_registry::ConfirmedRevision seen = registry_->confirmed_revision();
    std::vector<std::string> candidates(seen.confirmed->begin(), seen.confirmed->end());
    if (pending) {
      // Checked again on every pass, because the registration may be removed or replaced during
      // the wait. The identity alone is not enough: a device paired a second time keeps it but has
      // other ids, and an older enrollment must not act on the newer registration.
      const std::optional<DeviceRegistration> stored = registry_->registration(pending->client_identity);
      if (!stored || stored->pairing_id != pending->pairing_id ||
          stored->confirmation_request_id != pending->confirmation_request_id) {
        co_return false;
      }
      // The search relies on the confirmed list being sorted by identity, and inserting at the
      // found place keeps it sorted without duplicates. For A and C with B pending, it stops at C
      // and gives A, B, C; with C pending, the list stays as it is.
      const auto at = std::lower_bound(candidates.begin(), candidates.end(), pending->client_identity);
      if (at == candidates.end() || *at != pending->client_identity) candidates.insert(at, pending->client_identity);
    }
    auto updating = admission->update_whitelist(true, std::move(candidates));
    auto updated = co_await std::move(updating);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // A change during the installation: the list may already be stale, so build it again.
    if (registry_->revision() == seen.revision) co_return true;
  }
}

rt::Task<VpnResult<bool>> HomeHostRuntime::synchronize_whitelist(std::shared_ptr<GatewayAdmission> admission) {
  // The semaphore has a single permit and apply_whitelist does not take it. A caller that already
  // holds it must call apply_whitelist directly, since waiting here would never end.
  auto acquiring = registry_lock_->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(VpnError::state("Home host registry lock closed"));
  auto applying = apply_whitelist(std::move(admission), std::nullopt);
  co_return co_await std::move(applying);
}

}  // namespace mesh_vpn::home_runtime
