/*
 * Runs the host's side of pairing as a state machine with at most one active pairing. create opens
 * it with a fresh id and secret; once it has a comparison that the client approved, queue_commit
 * passes the pair id to the committer, begin_commit freezes the pairing for enrollment and
 * finish_commit replaces it with an outcome. state_lock_ guards this state, and methods release it
 * before they call notify_change. No timer runs here: a call that finds the deadline passed ends
 * the pairing itself.
 */
#include "mesh_vpn/pairing/host.hpp"

#include <algorithm>
#include <limits>

#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"

namespace mesh_vpn::pairing {

namespace pairing_host_detail {

// Drops the active pairing with its secret and comparison and publishes the outcome.
void end_pairing(PairingState& state, PairingSnapshot outcome) {
  // This destroys the comparison as well, so callers copy what they still need from it, such as
  // the client label, before they call.
  state.active.reset();
  state.outcome = std::move(outcome);
  ++state.revision;
}

}  // namespace pairing_host_detail

namespace host {

bool expire(PairingState& state, platform::Instant now) {
  // The deadline itself already counts as expired. A pairing that is committing is left alone, so
  // that the time limit cannot remove it while the device is being enrolled.
  if (!state.active || state.active->committing || now < state.active->deadline) return false;
  VLOG_INFO(HOST_LOG_TARGET, "Home pairing code expired");
  pairing_host_detail::end_pairing(state, PairingSnapshot{PairingSnapshot::Expired{}});
  return true;
}

std::uint64_t remaining(platform::Instant deadline, platform::Instant now) {
  if (deadline <= now) return 0;
  // The cast cuts off fractions, so 1.9 ms gives 1, and a pairing in its last millisecond shows 0
  // before it has expired.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(millis, 0));
}

PairingSnapshot status(const PairingState& state, platform::Instant now) {
  if (!state.active) return state.outcome;
  const ActivePairing& active = *state.active;
  const std::uint64_t left = remaining(active.deadline, now);
  if (!active.comparison) return PairingSnapshot{PairingSnapshot::Inviting{active.invitation_id, left}};
  const Comparison& comparison = *active.comparison;
  // The literal true is host_approved: the host's side counts as approved as soon as a comparison
  // exists, and only the client's approval is tracked.
  return PairingSnapshot{PairingSnapshot::Comparing{
      comparison.client_identity, comparison.client_name, comparison.code, active.invitation_id,
      comparison.pair_id, comparison.digest, left, true, comparison.client_approved}};
}

void bind_remote(PairingState& state, Remote remote) {
  if (state.remote && state.remote->identity == remote.identity &&
      (state.remote->session.expires_at != remote.session.expires_at ||
       state.remote->session.session_id != remote.session.session_id)) {
    VLOG_INFO(HOST_LOG_TARGET, "Home pairing device continued on a new secure session",
              {"client", identity::identity_label(remote.identity)});
  }
  state.remote = std::move(remote);
}

}  // namespace host

std::shared_ptr<PairingHost> PairingHost::make(const platform::Clock& clock) {
  return std::make_shared<PairingHost>(Private{}, clock);
}

// Only a pointer to the clock is kept, so the clock must outlive the host.
PairingHost::PairingHost(Private, const platform::Clock& clock) : clock_(&clock), activity_(clock.now()) {}

PairingHost::LockedState PairingHost::state() {
  // The lock travels with the returned value and is held until that value is destroyed; calling
  // status or cancel on the same thread before then would lock state_lock_ a second time.
  return LockedState{std::unique_lock(state_lock_), state_};
}

void PairingHost::notify_change() {
  notifier_.notify_waiters();
  notifier_.notify_one();
}

VpnResult<CreatedInvitation> PairingHost::create(std::string_view host_identity) {
  {
    // This lock is released before state_lock_ is taken. queue_commit takes it while working on
    // the active pairing, which state_lock_ guards, so holding both here in the opposite order
    // could deadlock.
    std::lock_guard committer(committer_lock_);
    if (!committer_) return std::unexpected(invalid("pairing is unavailable on this host"));
  }
  std::unique_lock guard(state_lock_);
  const platform::Instant now = clock_->now();
  host::expire(state_, now);
  if (state_.active) return std::unexpected(invalid("another pairing is already active"));
  auto invitation_id = random_value<PairInvitationId>();
  if (!invitation_id) return std::unexpected(std::move(invitation_id.error()));
  auto secret = random_secret();
  if (!secret) return std::unexpected(std::move(secret.error()));
  // Both random values exist by now, so a failure to draw them leaves no half-made pairing behind.
  state_.active = ActivePairing{std::string(host_identity), *invitation_id, *secret, std::nullopt,
                                now + INVITATION_LIFETIME,  false,          false};
  // Without this, begin_commit could check the new pairing against the device of an earlier one.
  state_.remote.reset();
  state_.outcome = PairingSnapshot{PairingSnapshot::Idle{}};
  ++state_.revision;
  CreatedInvitation created{PairingInvitation{std::string(host_identity), *invitation_id, std::move(*secret)},
                            INVITATION_LIFETIME_MILLIS};
  guard.unlock();
  notify_change();
  VLOG_INFO(HOST_LOG_TARGET, "Home pairing code created",
            {"lifetime_seconds", std::uint64_t{INVITATION_LIFETIME_MILLIS / 1000}});
  return created;
}

VpnResult<void> PairingHost::cancel(const PairInvitationId& invitation_id) {
  std::unique_lock guard(state_lock_);
  host::expire(state_, clock_->now());
  if (!state_.active) return std::unexpected(invalid("pairing invitation is no longer active"));
  if (!(state_.active->invitation_id == invitation_id) || state_.active->committing) {
    return std::unexpected(invalid("pairing invitation changed"));
  }
  pairing_host_detail::end_pairing(state_, PairingSnapshot{PairingSnapshot::Rejected{}});
  guard.unlock();
  notify_change();
  VLOG_INFO(HOST_LOG_TARGET, "Home pairing code cancelled in the host administration");
  return {};
}

VpnResult<PairingSnapshot> PairingHost::decide(const PairSessionId& pair_id, const OwnerDecision& decision) {
  std::unique_lock guard(state_lock_);
  const platform::Instant now = clock_->now();
  host::expire(state_, now);
  if (!state_.active) return std::unexpected(invalid("pairing is no longer active"));
  if (!state_.active->comparison) return std::unexpected(invalid("no client is pairing"));
  const Comparison& comparison = *state_.active->comparison;
  if (!(comparison.pair_id == pair_id) || state_.active->committing) {
    return std::unexpected(invalid("pairing changed"));
  }
  if (const auto* approve = std::get_if<ApproveDecision>(&decision)) {
    // Approving only confirms that the owner saw the current digest. It changes neither state nor
    // revision, because the commit waits for the client's approval alone.
    if (!(approve->digest == comparison.digest))
      return std::unexpected(invalid("pairing transcript changed"));
    return host::status(state_, now);
  }
  const std::string client = identity::identity_label(comparison.client_identity);
  pairing_host_detail::end_pairing(state_, PairingSnapshot{PairingSnapshot::Rejected{}});
  PairingSnapshot snapshot = host::status(state_, now);
  guard.unlock();
  VLOG_INFO(HOST_LOG_TARGET, "Home pairing declined in the host administration", {"client", client});
  notify_change();
  return snapshot;
}

VpnResult<platform::Duration> PairingHost::limit_invitation(const PairInvitationId& invitation_id,
                                                            platform::Instant deadline) {
  std::unique_lock guard(state_lock_);
  const platform::Instant now = clock_->now();
  host::expire(state_, now);
  if (!state_.active) return std::unexpected(invalid("pairing invitation expired"));
  if (!(state_.active->invitation_id == invitation_id) || deadline <= now) {
    return std::unexpected(invalid("pairing invitation changed or expired"));
  }
  // The deadline can only move closer: with 300 seconds left, a limit of 120 seconds leaves 120,
  // while one of 600 leaves 300.
  state_.active->deadline = std::min(state_.active->deadline, deadline);
  // expire skips a committing pairing, so its deadline may already have passed, and the result is
  // held at zero or above.
  const platform::Duration left = std::max(state_.active->deadline - now, platform::Duration::zero());
  ++state_.revision;
  guard.unlock();
  notify_change();
  return left;
}

void PairingHost::fail_invitation(const PairInvitationId& invitation_id, EnrollmentFailure failure) {
  std::unique_lock guard(state_lock_);
  // A late failure for a replaced or committing pairing is dropped silently. Expiry is not checked
  // first, so a pairing past its deadline that no call has ended yet is recorded as Failed and not
  // as Expired.
  if (!state_.active || !(state_.active->invitation_id == invitation_id) || state_.active->committing) return;
  pairing_host_detail::end_pairing(state_, PairingSnapshot{PairingSnapshot::Failed{failure}});
  guard.unlock();
  notify_change();
}

RevisedSnapshot PairingHost::status() {
  std::unique_lock guard(state_lock_);
  const platform::Instant now = clock_->now();
  const bool expired = host::expire(state_, now);
  // Snapshot and revision are taken under the same lock, so they describe the same state.
  RevisedSnapshot result{host::status(state_, now), state_.revision};
  guard.unlock();
  if (expired) notify_change();
  return result;
}

std::optional<platform::Instant> PairingHost::deadline() {
  std::lock_guard guard(state_lock_);
  if (!state_.active || state_.active->committing) return std::nullopt;
  return state_.active->deadline;
}

// The commit.

void PairingHost::set_committer(std::optional<CommitSender> sender) {
  std::optional<CommitSender> previous;
  {
    std::lock_guard guard(committer_lock_);
    // The old sender is moved out and destroyed after the lock is released, so its destructor does
    // not run under committer_lock_.
    previous = std::exchange(committer_, std::move(sender));
  }
}

VpnResult<void> PairingHost::queue_commit(ActivePairing& active) {
  // Not being ready, or being queued already, counts as success, so this can be called repeatedly
  // without sending the pair id twice. The flag is set only after the send worked, which lets a
  // later call try again when the committer was busy.
  if (!active.comparison || !active.comparison->client_approved || active.commit_queued) return {};
  std::lock_guard guard(committer_lock_);
  if (!committer_) return std::unexpected(invalid("pairing commit unavailable"));
  if (!committer_->try_send(active.comparison->pair_id))
    return std::unexpected(invalid("pairing commit busy"));
  active.commit_queued = true;
  return {};
}

VpnResult<PairingCommit> PairingHost::begin_commit(const PairSessionId& pair_id) {
  std::unique_lock guard(state_lock_);
  const bool expired = host::expire(state_, clock_->now());
  const auto refuse = [&](VpnError error) -> VpnResult<PairingCommit> {
    guard.unlock();
    if (expired) notify_change();
    return std::unexpected(std::move(error));
  };
  if (!state_.remote) return refuse(invalid("pairing endpoint unavailable"));
  const std::shared_ptr<PairingMesh> pool = state_.remote->pool.lock();
  if (!pool) return refuse(invalid("pairing transport stopped"));
  // The device's session must still be accepted by the mesh at this moment; otherwise the commit
  // is refused and the pairing stays as it was.
  if (auto live = pool->bind_home_endpoint(state_.remote->identity, state_.remote->session); !live) {
    return refuse(std::move(live.error()));
  }
  if (!state_.active) return refuse(invalid("pairing expired"));
  if (!state_.active->comparison) return refuse(invalid("pairing comparison missing"));
  ActivePairing& active = *state_.active;
  const Comparison& comparison = *active.comparison;
  if (!(comparison.pair_id == pair_id) || !comparison.client_approved || active.committing) {
    return refuse(invalid("pairing approvals are incomplete"));
  }
  // From here on expire, cancel, decide and fail_invitation leave the pairing in place, and a
  // second begin_commit is refused. Only finish_commit ends it.
  active.committing = true;
  PairingCommit commit{comparison.client_identity, comparison.client_name, active.deadline};
  ++state_.revision;
  guard.unlock();
  VLOG_INFO(HOST_LOG_TARGET, "Home pairing confirmed on the connecting device; enrolling the device",
            {"client", identity::identity_label(commit.client_identity)});
  notify_change();
  return commit;
}

bool PairingHost::finish_commit(const PairSessionId& pair_id, std::optional<EnrollmentFailure> failure) {
  std::unique_lock guard(state_lock_);
  if (!state_.active || !state_.active->comparison || !(state_.active->comparison->pair_id == pair_id))
    return false;
  // Success needs a commit that was begun, but a failure is also accepted before that, so a
  // pairing whose begin_commit was refused can still be ended.
  if (!failure && !state_.active->committing) return false;
  const Comparison& comparison = *state_.active->comparison;
  const std::string client = identity::identity_label(comparison.client_identity);
  if (failure) {
    VLOG_WARN(HOST_LOG_TARGET, "Home pairing failed", {"client", client}, {"failure", to_string(*failure)});
    pairing_host_detail::end_pairing(state_, PairingSnapshot{PairingSnapshot::Failed{*failure}});
  } else {
    VLOG_INFO(HOST_LOG_TARGET, "Home pairing completed", {"client", client});
    PairingSnapshot paired{
        PairingSnapshot::Paired{comparison.client_identity, state_.host_name, comparison.pair_id}};
    pairing_host_detail::end_pairing(state_, std::move(paired));
  }
  guard.unlock();
  notify_change();
  return true;
}

}  // namespace mesh_vpn::pairing
