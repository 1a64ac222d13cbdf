/*
 * Carries the administration page's device list and pairing steps to the backend controller and
 * its Home host runtime, and translates the engine's states and errors into the page's own types.
 * A pairing starts in create_invitation, is followed through pairing or await_pairing_change, and
 * ends with decide, cancel or its expiry. The adapter keeps no pairing state itself: the revision
 * in each snapshot is what a caller hands back to wait for the next change. Ids and digests from
 * the page are parsed before they reach the controller.
 */
#include "host_views/devices.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace vantorel_host::host_views {

namespace host_devices_detail {

namespace rt = platform::runtime;
namespace engine = mesh_vpn::pairing;
using mesh_vpn::home_runtime::HomePairingError;
using web_admin::devices::EnrollmentFailure;
using web_admin::devices::PairingError;
using web_admin::devices::PairingSnapshot;
using web_admin::devices::PairingState;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. The return after it answers a value outside the enumeration.
PairingError pairing_error(HomePairingError error) {
  switch (error) {
    case HomePairingError::HostStopped: return PairingError::HostStopped;
    case HomePairingError::AccountNotLinked: return PairingError::AccountNotLinked;
    case HomePairingError::Busy: return PairingError::Busy;
    case HomePairingError::Changed: return PairingError::Changed;
    case HomePairingError::UnknownDevice: return PairingError::UnknownDevice;
    case HomePairingError::Internal: return PairingError::Internal;
    case HomePairingError::PairingUnavailable: return PairingError::PairingUnavailable;
  }
  return PairingError::Internal;
}

EnrollmentFailure enrollment_failure(engine::EnrollmentFailure failure) {
  switch (failure) {
    case engine::EnrollmentFailure::AccountNotLinked: return EnrollmentFailure::AccountNotLinked;
    case engine::EnrollmentFailure::IdentityOwnership: return EnrollmentFailure::IdentityOwnership;
    case engine::EnrollmentFailure::RegistrationUnavailable: return EnrollmentFailure::RegistrationUnavailable;
    case engine::EnrollmentFailure::Rejected: return EnrollmentFailure::Rejected;
    case engine::EnrollmentFailure::Capacity: return EnrollmentFailure::Capacity;
    // Leaves the switch, so an unspecified failure and an unknown value get the same answer.
    case engine::EnrollmentFailure::Unspecified: break;
  }
  return EnrollmentFailure::Unspecified;
}

// Copies the revision for each state, but fills only the fields that the state carries; the others
// keep the defaults of PairingSnapshot. A reader therefore has to look at `state` before using an
// id, a code or a failure.
PairingSnapshot snapshot_of(const engine::RevisedSnapshot& revised) {
  PairingSnapshot out;
  out.revision = revised.revision;
  using State = engine::PairingSnapshot;
  std::visit(
      [&out](const auto& state) {
        using Kind = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<Kind, State::Idle>) {
          out.state = PairingState::Idle;
        } else if constexpr (std::is_same_v<Kind, State::Inviting>) {
          out.state = PairingState::Inviting;
          out.invitation_id = state.invitation_id.bytes();
          // A time span, not a point in time: 1500 remaining milliseconds become an expires_in of
          // 1500 ms, counted from when the snapshot was taken.
          out.expires_in = std::chrono::milliseconds(state.remaining_millis);
        } else if constexpr (std::is_same_v<Kind, State::Comparing>) {
          out.state = PairingState::Comparing;
          out.invitation_id = state.invitation_id.bytes();
          out.pair_id = state.pair_id.bytes();
          out.client_identity = state.client_identity;
          out.client_name = state.client_name;
          out.verification_code = state.code;
          out.transcript_digest = state.digest.bytes();
          out.client_approved = state.client_approved;
          out.expires_in = std::chrono::milliseconds(state.remaining_millis);
        } else if constexpr (std::is_same_v<Kind, State::Paired>) {
          out.state = PairingState::Paired;
          out.pair_id = state.pair_id.bytes();
          out.client_identity = state.client_identity;
        } else if constexpr (std::is_same_v<Kind, State::Rejected>) {
          out.state = PairingState::Rejected;
        } else if constexpr (std::is_same_v<Kind, State::Expired>) {
          out.state = PairingState::Expired;
        } else {
          // Takes whatever alternative is left and reads its `failure`, so a newly added state
          // without that field stops the build here instead of being shown as failed.
          out.state = PairingState::Failed;
          out.failure = enrollment_failure(state.failure);
        }
      },
      revised.snapshot.state);
  return out;
}

// Asks the controller for the runtime anew in each call that needs it, so a host that stopped or
// was started again between two calls is noticed.
class ControllerDevices final : public web_admin::devices::Devices {
 public:
  explicit ControllerDevices(std::shared_ptr<mesh_vpn::controller::BackendController> controller)
      : controller_(std::move(controller)) {}

  std::expected<std::vector<web_admin::devices::HostDevice>, PairingError> list() override {
    const auto runtime = controller_->home();
    if (!runtime) return std::unexpected(PairingError::HostStopped);
    const auto snapshot = runtime->registry()->snapshot();
    const auto attached = runtime->attachment();
    // The lease table is only peeked at: while a writer holds it the device shows as not
    // connected, and the next listing tells again.
    std::optional<mesh_vpn::admission::GatewayAdmission*> admission;
    // Without an attachment or its admission the registered devices are still listed, just as not
    // connected.
    if (attached && attached->admission) admission = attached->admission.get();
    std::vector<web_admin::devices::HostDevice> devices;
    devices.reserve(snapshot.registrations->size());
    for (const auto& registration : *snapshot.registrations) {
      bool connected = false;
      if (admission) {
        if (auto maps = (*admission)->leases().try_read()) {
          const auto* lease = (**maps).current(registration.client_identity);
          // A device with no lease entry, an empty one or a lease no longer active at the
          // admission's present time counts as not connected.
          connected = lease && *lease && (*lease)->is_active_at((*admission)->now_milliseconds());
        }
      }
      devices.push_back({registration.client_identity, registration.display_name, registration.confirmed, connected});
    }
    return devices;
  }

  rt::Task<std::expected<void, PairingError>> remove(std::string identity) override {
    auto removing = controller_->remove_device(std::move(identity));
    const auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(pairing_error(removed.error()));
    co_return std::expected<void, PairingError>{};
  }

  rt::Task<std::expected<web_admin::devices::OpenedInvitation, PairingError>> create_invitation() override;

  std::expected<PairingSnapshot, PairingError> pairing() override {
    const auto current = controller_->home_pairing_snapshot();
    if (!current) return std::unexpected(PairingError::HostStopped);
    return snapshot_of(*current);
  }

  // A long poll. Called with revision 7 and a wait of 25 s, it answers at once if the pairing is
  // already at 8, as soon as it moves on, or after 25 s with revision 7 again. The test is for a
  // different revision, not a higher one, so a number kept from an earlier runtime is normally
  // answered at once too. A wait of zero simply returns the current state.
  rt::Task<std::expected<PairingSnapshot, PairingError>> await_pairing_change(
      std::uint64_t revision, std::chrono::milliseconds wait) override {
    const auto runtime = controller_->home();
    if (!runtime) co_return std::unexpected(PairingError::HostStopped);
    const auto& host = runtime->pairing();
    const platform::Instant deadline = rt::now() + wait;
    for (;;) {
      // Registered before the state is read, so a change in between still wakes this wait.
      auto changed = host->changed();
      changed.enable();
      const auto current = host->status();  // expires a due pairing and wakes its waiters
      if (current.revision != revision || rt::now() >= deadline) co_return snapshot_of(current);
      // The pairing's own expiry can come before the caller's deadline. With 4 s left on an
      // invitation and 25 s to wait, this wakes after 4 s, and status() at the top of the loop
      // then expires the pairing.
      platform::Instant wake = deadline;
      if (const auto expiry = host->deadline()) wake = std::min(wake, *expiry);
      auto waiting = rt::timeout_at(wake, changed);
      // The result is not looked at: a change and a timeout both lead back to the top, where the
      // revision and the clock decide.
      co_await std::move(waiting);
    }
  }

  std::expected<void, PairingError> decide(const web_admin::devices::Id16& pair_id,
                                           const web_admin::devices::Decision& decision) override {
    const auto session = engine::PairSessionId::from_bytes(pair_id);
    // Bytes that form no session id cannot name the current pairing, so they are answered like an
    // outdated one.
    if (!session) return std::unexpected(PairingError::Changed);
    // Starts as a decline and becomes an approval only with a digest that parses. A rejection
    // never reads the digest, so a bad one cannot keep the owner from declining.
    engine::OwnerDecision owner = engine::DeclineDecision{};
    if (!decision.reject) {
      const auto digest = engine::PairTranscriptDigest::from_bytes(decision.digest);
      if (!digest) return std::unexpected(PairingError::Changed);
      owner = engine::ApproveDecision{*digest};
    }
    const auto decided = controller_->decide_home_pairing(*session, owner);
    if (!decided) return std::unexpected(pairing_error(decided.error()));
    return {};
  }

  std::expected<void, PairingError> cancel(const web_admin::devices::Id16& invitation_id) override {
    const auto invitation = engine::PairInvitationId::from_bytes(invitation_id);
    // Answered as in decide: an id that cannot be formed is treated as one that is no longer
    // current.
    if (!invitation) return std::unexpected(PairingError::Changed);
    const auto cancelled = controller_->cancel_home_pairing(*invitation);
    if (!cancelled) return std::unexpected(pairing_error(cancelled.error()));
    return {};
  }

 private:
  const std::shared_ptr<mesh_vpn::controller::BackendController> controller_;
};

// The code of a preparation that could not give the invitation its window.
struct Refused {
  HomePairingError code;
};

// Loads the host's key, checks it is the runtime's identity and asks the maker's service for
// the window; the local deadline it granted.
rt::Task<std::expected<platform::Instant, Refused>> open_window(
    std::shared_ptr<mesh_vpn::home_runtime::HomeHostRuntime> runtime, mesh_vpn::home_runtime::Attachment attached,
    engine::PairInvitationId invitation) {
  // The key file is read on a blocking thread, so the file access does not hold up the runtime's
  // other tasks. The lambda takes its own copy of the path, because it runs outside this
  // coroutine.
  auto loading = rt::spawn_blocking(
      [path = attached.identity_path] { return mesh_vpn::identity::IdentityStore::load(path); });
  auto loaded = co_await std::move(loading);
  // Both layers of the result need a value before the key may be taken out.
  if (!loaded || !*loaded) co_return std::unexpected(Refused{HomePairingError::Internal});
  auto key = std::move(**loaded);
  // The file may have changed since the runtime took its identity. A different key would ask for
  // the window in the name of another host.
  if (relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key()) != runtime->host_identity()) {
    co_return std::unexpected(Refused{HomePairingError::Internal});
  }
  const auto& transport = runtime->reporter_transport();
  if (!transport.client || !transport.base_address) co_return std::unexpected(Refused{HomePairingError::Internal});
  // `attached.vantorel` must be set, which create_invitation checks before it calls this.
  const auto reporter = mesh_vpn::mesh::host_reporting::HostReporter::with_client(
      *attached.vantorel, std::move(key), transport.client, transport.base_address, runtime->registry(),
      runtime->reporting());
  auto opening = reporter.open_device_pairing(invitation);
  auto opened = co_await std::move(opening);
  if (!opened) {
    // The error's text goes only to the log; the caller gets just the code.
    VLOG_WARN(DEVICE_PAIRING_LOG_TARGET, "Vantorel device pairing preparation failed",
              {"error", mesh_vpn::to_string(opened.error())});
    co_return std::unexpected(Refused{HomePairingError::PairingUnavailable});
  }
  co_return *opened;
}

// First checks what can be refused without leaving anything behind, then creates the invitation,
// asks for the window and finally limits the invitation to it. The caller receives the text to
// show and the time that is really left, not the lifetime the invitation began with.
rt::Task<std::expected<web_admin::devices::OpenedInvitation, PairingError>> ControllerDevices::create_invitation() {
  const auto runtime = controller_->home();
  if (!runtime) co_return std::unexpected(PairingError::HostStopped);
  const auto attached = runtime->attachment();
  if (!attached) co_return std::unexpected(PairingError::HostStopped);
  if (!attached->vantorel || !attached->account_host_id) co_return std::unexpected(PairingError::AccountNotLinked);
  const auto created = runtime->create_invitation();
  if (!created) co_return std::unexpected(pairing_error(created.error()));
  const engine::PairInvitationId id = created->invitation_id;

  // From here on every refusal also ends the new invitation.
  auto opening = open_window(runtime, *attached, id);
  auto window = co_await std::move(opening);
  // The starting value is only a placeholder; each branch below assigns its own result.
  std::expected<platform::Duration, Refused> limited = std::unexpected(Refused{HomePairingError::Internal});
  // The attachment is read again because the host may have stopped or lost its account while the
  // service was being asked; what was checked before the wait no longer counts. The limit comes
  // last, so only a host that is still linked gets a usable invitation.
  if (!window) {
    limited = std::unexpected(window.error());
  } else if (const auto again = runtime->attachment(); !again) {
    limited = std::unexpected(Refused{HomePairingError::HostStopped});
  } else if (!again->account_host_id) {
    limited = std::unexpected(Refused{HomePairingError::AccountNotLinked});
  } else if (auto left = runtime->pairing()->limit_invitation(id, *window); !left) {
    limited = std::unexpected(Refused{HomePairingError::Changed});
  } else {
    limited = *left;
  }
  if (!limited) {
    const HomePairingError code = limited.error().code;
    // Only the missing account keeps its own reason on the invitation. Other codes, such as
    // HostStopped or Changed, are recorded there as RegistrationUnavailable, while the caller
    // below still gets the exact code.
    runtime->pairing()->fail_invitation(id, code == HomePairingError::AccountNotLinked
                                                ? engine::EnrollmentFailure::AccountNotLinked
                                                : engine::EnrollmentFailure::RegistrationUnavailable);
    // Sent after the invitation has failed, so whoever reads the status on this signal finds the
    // failure already recorded.
    runtime->status()->notify_now();
    co_return std::unexpected(pairing_error(code));
  }
  web_admin::devices::OpenedInvitation opened;
  opened.text = created->text;
  opened.id = id.bytes();
  // Passed on as a duration, so the receiver needs no common clock: 120 s left become 120000000000
  // ns.
  opened.time_left = std::chrono::duration_cast<std::chrono::nanoseconds>(*limited);
  co_return opened;
}

}  // namespace host_devices_detail

std::shared_ptr<web_admin::devices::Devices> controller_devices(
    std::shared_ptr<mesh_vpn::controller::BackendController> controller) {
  return std::make_shared<host_devices_detail::ControllerDevices>(std::move(controller));
}

}  // namespace vantorel_host::host_views
