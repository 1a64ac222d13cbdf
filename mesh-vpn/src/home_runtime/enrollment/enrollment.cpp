/*
 * Commits are worked off one at a time: run begins each one and waits for a task of start, which
 * lets enroll do the work and hands the result to the pairing host. Within enroll the insertion,
 * the wait for the report, the allowed list and the confirmation follow a fixed order, and a
 * failure after the insertion goes through withdraw. If the pairing has ended by the time the
 * result is there, start takes a new confirmation back. Registry writes go through the blocking
 * pool.
 */
#include "home_runtime/enrollment/enrollment.hpp"

#include <string>
#include <utility>
#include <variant>

#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "platform/uuid.hpp"

namespace mesh_vpn::home_runtime::enrollment {

namespace rt = platform::runtime;
using device_registry::DeviceRegistration;
using pairing::EnrollmentFailure;

namespace enrollment_detail {

struct Confirmed {
  std::string client;
  device_registry::Uuid pairing_id{};
  // Set when the device was confirmed before this pairing; start then does not retract it.
  bool already_registered = false;
};
using Enrolled = std::variant<Confirmed, EnrollmentFailure>;
using ObservationWatch = rt::watch::Receiver<std::optional<ReportObservation>>;

// Runs one registry call on the blocking pool; a worker that failed is a state error.
template <class Call>
auto blocking(Call call) -> rt::Task<std::invoke_result_t<Call&>> {
  auto handle = rt::spawn_blocking(std::move(call));
  auto joined = co_await std::move(handle);
  // The outer layer is the worker's own failure; the inner one, returned as it is, is the registry
  // call's result.
  if (!joined) {
    co_return std::unexpected(
        VpnError::state("device registry worker failed: " + rt::to_string(joined.error())));
  }
  co_return std::move(*joined);
}

std::optional<EnrollmentFailure> failure_of(const ReportObservation& observation, bool allowed) {
  if (observation.status.kind == ReportStatus::Kind::Available) {
    // An available report is not enough: the observation must also list this device as allowed.
    return allowed ? std::nullopt : std::optional(EnrollmentFailure::Rejected);
  }
  if (observation.status.kind == ReportStatus::Kind::Unavailable) return EnrollmentFailure::RegistrationUnavailable;
  // A rejection without a reason counts as Other and so becomes Rejected.
  switch (observation.status.rejection.value_or(ReportRejection::Other)) {
    case ReportRejection::Capacity: return EnrollmentFailure::Capacity;
    case ReportRejection::IdentityOwnership: return EnrollmentFailure::IdentityOwnership;
    case ReportRejection::UnknownHost: return EnrollmentFailure::AccountNotLinked;
    case ReportRejection::InvalidMetadata:
    case ReportRejection::Other: return EnrollmentFailure::Rejected;
  }
  return EnrollmentFailure::Rejected;
}

// Waits for the first report made from registry revision `revision` or later; none when it
// confirms the device.
rt::Task<std::optional<EnrollmentFailure>> await_registration(ObservationWatch& watch, std::string client,
                                                              std::uint64_t revision) {
  for (;;) {
    auto changing = watch.changed();
    auto changed = co_await std::move(changing);
    if (!changed) co_return EnrollmentFailure::RegistrationUnavailable;
    const std::optional<ReportObservation> observation = watch.borrow_and_update();
    // A report made from an older revision cannot speak for this device: with the device inserted
    // at revision 7, an observation of 6 is skipped, while one of 7 or 9 decides.
    if (!observation || observation->revision < revision) continue;
    const bool allowed = observation->allowed.contains(client);
    VLOG_INFO(LOG_TARGET, "Vantorel answered the device report", {"client", identity::identity_label(client)},
              {"revision", observation->revision}, {"status", to_string(observation->status)},
              {"allowed", allowed});
    co_return failure_of(*observation, allowed);
  }
}

rt::Task<void> restore_allowlist(const EnrollmentContext& context) {
  auto synchronizing = context.allowlist->synchronize_whitelist();
  auto synchronized = co_await std::move(synchronizing);
  if (!synchronized) {
    VLOG_ERROR(LOG_TARGET, "Vantorel device allowlist could not be restored",
               {"error", to_string(synchronized.error())});
  }
}

// Takes back every unconfirmed registration after a failure, then the allowed list.
rt::Task<void> withdraw(const EnrollmentContext& context) {
  // The registry comes first, since the list is rebuilt from what it holds as confirmed. The
  // rebuild runs even if this call failed.
  auto rejecting = blocking([registry = context.registry] { return registry->reject_unconfirmed(); });
  auto rejected = co_await std::move(rejecting);
  if (!rejected) {
    VLOG_ERROR(LOG_TARGET, "unconfirmed Vantorel device could not be withdrawn",
               {"error", to_string(rejected.error())});
  }
  auto restoring = restore_allowlist(context);
  co_await std::move(restoring);
}

// The allowed list first, the confirmation after, under the allowlist lock.
rt::Task<std::optional<EnrollmentFailure>> admit(const EnrollmentContext& context,
                                                 const DeviceRegistration& registration) {
  auto acquiring = context.allowlist_lock->acquire();
  // The permit lives until this coroutine returns, so it covers both the list change and the
  // confirmation.
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return EnrollmentFailure::Unspecified;
  auto applying = context.allowlist->apply_whitelist(registration);
  auto applied = co_await std::move(applying);
  if (!applied || !*applied) co_return EnrollmentFailure::Unspecified;
  auto confirming = blocking([registry = context.registry, registration] {
    return registry->confirm(registration.client_identity, registration.pairing_id,
                             registration.confirmation_request_id);
  });
  auto confirmed = co_await std::move(confirming);
  // The device is already on the allowed list at this point; the withdraw in enroll rebuilds the
  // list after this failure.
  if (!confirmed) co_return EnrollmentFailure::Unspecified;
  co_return std::nullopt;
}

rt::Task<Enrolled> enroll(const EnrollmentContext& context, const rt::CancellationToken& token,
                          const pairing::PairingCommit& commit) {
  const std::string client = identity::identity_label(commit.client_identity);
  // A refusal comes before anything is recorded, so nothing needs withdrawing. An unset precheck
  // lets the enrollment go on.
  if (auto refused = context.precheck ? context.precheck() : std::nullopt) co_return *refused;
  // Read before insert_pending, so it tells the state in which this pairing found the device.
  const auto existing = context.registry->registration(commit.client_identity);
  const bool already_registered = existing && existing->confirmed;
  VLOG_INFO(LOG_TARGET, "Home device enrollment precheck passed", {"client", client},
            {"already_registered", already_registered});

  const DeviceRegistration registration{commit.client_identity, commit.client_name,
                                        platform::uuid::random_v4(), platform::uuid::random_v4(), false};
  // Subscribed before the insertion, so that a report set off by it cannot slip by before the wait
  // starts.
  ObservationWatch watch = context.reporting->subscribe();
  auto inserting = blocking(
      [registry = context.registry, registration] { return registry->insert_pending(registration); });
  auto inserted = co_await std::move(inserting);
  if (!inserted) {
    co_return inserted.error().kind() == VpnError::Kind::State ? EnrollmentFailure::Capacity
                                                               : EnrollmentFailure::Unspecified;
  }
  VLOG_INFO(LOG_TARGET, "Home device reported to Vantorel for confirmation", {"client", client},
            {"revision", *inserted});

  std::optional<EnrollmentFailure> failure;
  {
    auto cancelled = token.cancelled();
    auto answered = await_registration(watch, commit.client_identity, *inserted);
    auto expiry = rt::sleep_until(commit.deadline);
    // The first of three ends the wait: cancellation, an answer, or the deadline the commit
    // brought along, which the steps before this one have already used up in part.
    auto waiting = rt::select(std::move(cancelled), std::move(answered), std::move(expiry));
    auto outcome = co_await std::move(waiting);
    if (outcome.index() == 0) {
      failure = EnrollmentFailure::RegistrationUnavailable;
    } else if (outcome.index() == 2) {
      VLOG_WARN(LOG_TARGET, "Vantorel did not confirm the device before pairing expired", {"client", client});
      failure = EnrollmentFailure::RegistrationUnavailable;
    } else {
      failure = std::get<1>(outcome);
      // The answer may win the race although the token was cancelled too; a confirmation is then
      // still turned into a failure, and the device is not admitted.
      if (!failure && token.is_cancelled()) failure = EnrollmentFailure::RegistrationUnavailable;
    }
  }
  if (!failure) {
    auto admitting = admit(context, registration);
    failure = co_await std::move(admitting);
  }
  // Failures of the wait and of admit meet here, cancellation included. The withdrawal is awaited
  // in full and not raced against the token.
  if (failure) {
    auto withdrawing = withdraw(context);
    co_await std::move(withdrawing);
    co_return *failure;
  }
  co_return Confirmed{commit.client_identity, registration.pairing_id, already_registered};
}

// A confirmation that no device will ever hear of is taken back.
rt::Task<void> retract(const EnrollmentContext& context, const Confirmed& confirmed) {
  // Keyed by client and pairing id, so the call names this very pairing and not just the device.
  auto removing = blocking([registry = context.registry, confirmed] {
    return registry->remove_pairing(confirmed.client, confirmed.pairing_id);
  });
  auto removed = co_await std::move(removing);
  if (!removed) {
    VLOG_ERROR(LOG_TARGET, "undelivered Vantorel device enrollment could not be retracted",
               {"error", to_string(removed.error())});
  }
  auto restoring = restore_allowlist(context);
  co_await std::move(restoring);
}

}  // namespace enrollment_detail

rt::Task<void> start(EnrollmentContext context, rt::CancellationToken token, pairing::PairSessionId pair_id,
                     pairing::PairingCommit commit) {
  using enrollment_detail::Confirmed;
  const std::string client = identity::identity_label(commit.client_identity);
  // The context, token and commit go in by reference; they live in this coroutine's frame, which
  // outlasts the awaited call.
  auto enrolling = enrollment_detail::enroll(context, token, commit);
  const enrollment_detail::Enrolled result = co_await std::move(enrolling);
  const auto* confirmed = std::get_if<Confirmed>(&result);
  std::optional<EnrollmentFailure> failure;
  if (confirmed) {
    VLOG_INFO(LOG_TARGET, "Home device enrollment confirmed and admitted", {"client", client});
  } else {
    failure = std::get<EnrollmentFailure>(result);
    VLOG_WARN(LOG_TARGET, "Home device enrollment failed", {"client", client},
              {"failure", pairing::to_string(*failure)});
  }
  // Called on success and failure alike, with an empty failure standing for success. False means
  // the pairing did not take the result.
  const bool delivered = context.pairing->finish_commit(pair_id, failure);
  // Only a first confirmation is taken back: a device that was already confirmed and pairs again
  // stays registered even if the new pairing ends early.
  if (!delivered && confirmed && !confirmed->already_registered) {
    VLOG_WARN(LOG_TARGET, "Home device enrollment finished after its pairing ended");
    auto retracting = enrollment_detail::retract(context, *confirmed);
    co_await std::move(retracting);
  }
  // Runs for failures too, and after any retraction, so whatever it sets off comes once the
  // registry work is done.
  if (context.notify_now) context.notify_now();
}

rt::Task<void> run(EnrollmentContext context, pairing::CommitReceiver commits, rt::CancellationToken token) {
  for (;;) {
    auto cancelled = token.cancelled();
    auto receiving = commits.recv();
    auto waiting = rt::select(std::move(cancelled), std::move(receiving));
    auto next = co_await std::move(waiting);
    if (next.index() == 0) co_return;
    const std::optional<pairing::PairSessionId> pair_id = std::get<1>(std::move(next));
    if (!pair_id) co_return;
    auto commit = context.pairing->begin_commit(*pair_id);
    if (!commit) {
      // The pairing is finished with a failure even though its commit did not begin, so the host
      // gets a result; the loop then goes on to the next id.
      context.pairing->finish_commit(*pair_id, EnrollmentFailure::Unspecified);
      VLOG_WARN(LOG_TARGET, "Home pairing could not start enrollment", {"error", to_string(commit.error())});
      continue;
    }
    // A task of its own turns a panic in the enrollment into a join error, so the loop survives
    // it. Awaiting the handle keeps enrollments strictly one after another.
    auto handle = rt::spawn(start(context, token, *pair_id, std::move(*commit)));
    auto ended = co_await std::move(handle);
    // A task that ended early without a panic is passed over without a log entry.
    if (!ended && ended.error().is_panic()) {
      VLOG_ERROR(LOG_TARGET, "Home device enrollment task failed", {"error", rt::to_string(ended.error())});
    }
  }
}

}  // namespace mesh_vpn::home_runtime::enrollment
