// Two-phase loopback verification: an offer phase that collects each relay's challenge, a
// finish phase that delivers each hop session's establishment and collects the relay's
// confirmation, then activation of the hop sessions under the insertion lock. Also the
// bounded runs with a verification slot and the wait for another task's run.

#include "platform/log.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/session/establishment.hpp"

namespace relay_lib::circuit {
namespace loopback_detail {

constexpr std::string_view LOG_TARGET = "relay_lib::circuit::session_verification";

using session_setup::RequestId;
using session_setup::SetupReceipt;

// Whole microseconds with the remainder cut off, so 1999 ns is logged as 1.
std::uint64_t whole_us(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Matches by request id, so the receipts may come in any order. The pointer reaches into the given
// vector and is valid only as long as that is; nullptr means no receipt carries the id.
const SetupReceipt* receipt_for(const std::vector<SetupReceipt>& receipts, const RequestId& request_id) {
  for (const SetupReceipt& receipt : receipts) {
    if (receipt.request_id == request_id) return &receipt;
  }
  return nullptr;
}

std::unexpected<CircuitError> failure(CircuitError::Kind kind) {
  return std::unexpected(CircuitError(kind));
}

}  // namespace loopback_detail

// Runs both phases for the whole path and returns only their timings; the sessions are published
// through activate_hop_sessions. Index i means the same hop in the request ids, bindings, offers,
// pending sessions and finishes, so these lists must stay parallel. Nothing is activated until
// each hop has confirmed, so a failure in either phase leaves an earlier session set as it was.
// The guard is held by reference across suspensions and must outlive the call;
// probe_circuit_loopback keeps it in its own frame.
platform::runtime::Task<std::expected<session_verification::VerificationTimings, CircuitError>>
CircuitManager::establish_circuit_hops(Duration timeout, CircuitId circuit_id,
                                       session_verification::VerificationTransport transport,
                                       crypto::SigningKey signing_key, std::string owner,
                                       verification::InFlightGuard& guard) {
  namespace detail = loopback_detail;
  using session_setup::PHASE_FINISH;
  using session_setup::PHASE_OFFER;

  // This revision pins the run: it goes into each binding and is compared again after each phase.
  // An invalidated session set raises it, and a retiring or removed circuit has none, so either
  // change ends the run.
  const auto revision = verification_attempt_revision(circuit_id);
  if (!revision) co_return detail::failure(CircuitError::Kind::RevisionUnavailable);
  const auto path = get_circuit(circuit_id);
  if (!path) co_return detail::failure(CircuitError::Kind::DisappearedBeforeSetup);
  // The circuit can be removed between these separate lookups, hence an error kind of its own for
  // each.
  const auto slot = circuits_.inspect(circuit_id, [](const Circuit& circuit) { return circuit.hop_session_slot; });
  if (!slot) co_return detail::failure(CircuitError::Kind::DisappearedBeforeSlot);
  // The limits count nodes, the owner included, while hops does not: a path of four nodes has
  // three hops to set up.
  if (path->size() < session_verification::MIN_SETUP_PATH || path->size() > session_verification::MAX_SETUP_PATH) {
    co_return detail::failure(CircuitError::Kind::InvalidSetupRecipientCount);
  }
  const std::size_t hops = path->size() - 1;
  // The key must belong to the path's first node, since it signs both phases and the pending
  // sessions on that node's behalf.
  if ((*path)[0].id != owner || crypto::AsymCrypt::verifying_key_to_string(signing_key.verifying_key()) != owner) {
    co_return detail::failure(CircuitError::Kind::SetupOwnerMismatch);
  }

  // One id per hop, used in both phases, so that offers, finishes and receipts can be paired.
  const std::vector<detail::RequestId> request_ids = session_setup::request_ids(hops);
  std::vector<session_setup::SessionBinding> bindings;
  bindings.reserve(hops);
  for (std::size_t i = 0; i < hops; ++i) {
    auto bound = session_setup::binding(*path, circuit_id.view(), *revision, i, *slot);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    bindings.push_back(*bound);
  }
  std::vector<session_setup::Bytes> offers;
  offers.reserve(hops);
  for (std::size_t i = 0; i < hops; ++i) {
    // An offer has no establishment yet, hence nullopt; the finish action below carries one.
    offers.push_back(session_setup::action(PHASE_OFFER, request_ids[i], bindings[i], std::nullopt, *slot));
  }

  // Taken before the probe starts, so the time spent mining the offer block also counts against
  // the session lifetime.
  const Instant offer_start = clock_.now();
  auto offer = co_await session_probe(timeout, offers, PHASE_OFFER, circuit_id, transport, signing_key, *path, guard);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  // Receipts that do not number one per hop are blamed on the path, which makes
  // probe_circuit_loopback record a path failure. Other errors in this loop, such as a bad
  // challenge, are not.
  if (offer->receipts.size() != hops) {
    guard.mark_path_failure();
    co_return detail::failure(CircuitError::Kind::ChallengeSetIncomplete);
  }
  std::vector<crypto::session::PendingSendSession> pending;
  pending.reserve(hops);
  for (std::size_t i = 0; i < hops; ++i) {
    const session_setup::SetupReceipt* receipt = detail::receipt_for(offer->receipts, request_ids[i]);
    // The count alone is not enough: two receipts with the same id would pass it and leave another
    // hop without one.
    if (receipt == nullptr) co_return detail::failure(CircuitError::Kind::ChallengeMissing);
    // Node 0 is the owner, so hop i is node i + 1.
    auto hop_key = crypto::AsymCrypt::verifying_key_from_string((*path)[i + 1].id);
    if (!hop_key)
      co_return std::unexpected(CircuitError(CircuitError::Kind::Crypto, crypto::to_string(hop_key.error())));
    // The challenge is checked against this request, this binding and the digest of the very block
    // that carried the offer, so an answer to another run does not fit.
    auto token = session_setup::verify_challenge(receipt->response, signing_key, *hop_key, request_ids[i], bindings[i],
                                                 offer->block_digest);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const Duration elapsed = elapsed_between(offer_start, clock_.now());
    const Duration reserved = verification_timeout();
    // The session gets what is left of the lifetime after the time already spent and one more
    // verification timeout. With a lifetime of 100 s, 10 s elapsed and 30 s reserved, it is opened
    // for 60 s. The first test keeps the subtraction in the second from going below zero, and
    // equality is refused because it would open a session with no time left.
    if (elapsed >= session_verification::HOP_SESSION_LIFETIME ||
        session_verification::HOP_SESSION_LIFETIME - elapsed <= reserved) {
      co_return detail::failure(CircuitError::Kind::SetupExceededLifetime);
    }
    auto opened = crypto::session::PendingSendSession::create(
        signing_key, *hop_key, bindings[i], *token, session_verification::HOP_SESSION_LIFETIME - elapsed - reserved,
        clock_);
    if (!opened)
      co_return std::unexpected(
          CircuitError(CircuitError::Kind::Session, crypto::session::to_string(opened.error())));
    pending.push_back(std::move(*opened));
  }
  // Checked before the finish phase so that no second block is mined for a circuit that has
  // changed meanwhile.
  if (verification_attempt_revision(circuit_id) != revision) {
    co_return detail::failure(CircuitError::Kind::ChangedDuringChallenge);
  }

  std::vector<session_setup::Bytes> finishes;
  finishes.reserve(hops);
  for (std::size_t i = 0; i < hops; ++i) {
    finishes.push_back(
        session_setup::action(PHASE_FINISH, request_ids[i], bindings[i], pending[i].establishment(), *slot));
  }
  auto finish = co_await session_probe(timeout, finishes, PHASE_FINISH, circuit_id, transport, signing_key, *path, guard);
  if (!finish) co_return std::unexpected(std::move(finish.error()));
  if (finish->receipts.size() != hops) {
    guard.mark_path_failure();
    co_return detail::failure(CircuitError::Kind::ActivationSetIncomplete);
  }
  std::vector<std::shared_ptr<const crypto::session::SendSession>> sessions;
  sessions.reserve(hops);
  for (std::size_t i = 0; i < hops; ++i) {
    const session_setup::SetupReceipt* receipt = detail::receipt_for(finish->receipts, request_ids[i]);
    if (receipt == nullptr) co_return detail::failure(CircuitError::Kind::ActivationReceiptMissing);
    auto confirmation = session_setup::token(receipt->response);
    if (!confirmation) co_return std::unexpected(std::move(confirmation.error()));
    // Confirming consumes the pending session, so pending[i] must not be used afterwards.
    auto confirmed = std::move(pending[i]).confirm(*confirmation);
    if (!confirmed)
      co_return std::unexpected(
          CircuitError(CircuitError::Kind::Session, crypto::session::to_string(confirmed.error())));
    sessions.push_back(std::move(*confirmed));
  }

  {
    // The last revision check, the activation and the verified mark happen under one hold of the
    // insertion lock, so add_circuit_inner cannot evict the circuit between them. The block must
    // stay free of co_await, or the lock would be held across a suspension.
    std::lock_guard insertion(insertion_lock_);
    if (verification_attempt_revision(circuit_id) != revision) {
      co_return detail::failure(CircuitError::Kind::ChangedDuringActivation);
    }
    auto set = std::make_shared<session_route::ActiveHopSessionSet>();
    set->path = *path;
    set->sessions = std::move(sessions);
    set->revision = *revision;
    activate_hop_sessions(circuit_id, std::move(set));
    // Only the finish round trip becomes the circuit's latency; mining time and the offer phase
    // are left out.
    const auto round_trip_us = static_cast<LatencyMicros>(
        std::chrono::duration_cast<std::chrono::microseconds>(finish->round_trip).count());
    // The circuit can still go away here, as removals such as expiry do not take the insertion
    // lock. The set just stored is then taken out again, so that it does not outlive its circuit.
    if (!finish_circuit_verification(circuit_id, owner, *revision, round_trip_us)) {
      retire_hop_sessions(circuit_id);
      co_return detail::failure(CircuitError::Kind::DisappearedDuringActivation);
    }
  }
  // The total stays zero here; probe_circuit_loopback fills it in.
  co_return session_verification::VerificationTimings{offer->proof, offer->round_trip, finish->proof,
                                                      finish->round_trip, Duration::zero()};
}

// Wraps one run with the in-flight guard, the total time and the failure bookkeeping. A failed run
// is recorded here and also returned, so callers need not record it again.
platform::runtime::Task<std::expected<session_verification::VerificationTimings, CircuitError>>
CircuitManager::probe_circuit_loopback(session_verification::VerificationProbe probe, std::string owner) {
  namespace detail = loopback_detail;
  const Instant start = clock_.now();
  verification::InFlightGuard guard(*this, probe.circuit_id);
  auto outcome = co_await establish_circuit_hops(probe.timeout, probe.circuit_id, probe.transport, probe.signing_key,
                                                 owner, guard);
  // Read before the guard is released, because the choice of record below depends on it.
  const bool path_failure = guard.path_failure();
  guard.release();
  if (outcome) {
    outcome->total = elapsed_between(start, clock_.now());
    VLOG_DEBUG(detail::LOG_TARGET, "circuit verification completed", {"circuit_id", probe.circuit_id.view()},
               {"is_reverify", probe.is_reverify}, {"offer_proof_us", detail::whole_us(outcome->offer_proof)},
               {"offer_round_trip_us", detail::whole_us(outcome->offer_round_trip)},
               {"finish_proof_us", detail::whole_us(outcome->finish_proof)},
               {"finish_round_trip_us", detail::whole_us(outcome->finish_round_trip)},
               {"total_us", detail::whole_us(outcome->total)});
    co_return outcome;
  }
  VLOG_WARN(detail::LOG_TARGET, "Circuit session establishment failed",
            {"circuit_id", probe.circuit_id.view()}, {"is_reverify", probe.is_reverify},
            {"path_failure", path_failure}, {"error", to_string(outcome.error())});
  // A timeout or a wrong number of receipts counts against the path. Errors such as failed mining,
  // a failed send or a changed revision say nothing about the relays and are recorded as
  // inconclusive.
  if (path_failure) {
    record_path_probe_failure(probe.circuit_id, start);
  } else {
    record_inconclusive_probe(probe.circuit_id);
  }
  co_return outcome;
}

// An outer nullopt means that no run took place: no permit was given, or the circuit could not
// begin verification. The inner result is that of the run. The permit lives in this coroutine's
// frame, so it is held until the awaited run has ended.
platform::runtime::Task<std::optional<std::expected<session_verification::VerificationTimings, CircuitError>>>
CircuitManager::probe_with_slot(session_verification::VerificationProbe probe, std::string owner) {
  auto permit = co_await verification_permits_.acquire();
  if (!permit) co_return std::nullopt;
  if (!try_begin_verification(probe.circuit_id)) co_return std::nullopt;
  co_return co_await probe_circuit_loopback(std::move(probe), std::move(owner));
}

// Runs without taking a permit or calling try_begin_verification, unlike probe_with_slot, and
// drops the result; the outcome shows only in the circuit's recorded state and the log.
platform::runtime::Task<void> CircuitManager::verify_circuit_loopback(
    CircuitId circuit_id, session_verification::VerificationTransport transport, crypto::SigningKey signing_key,
    std::string owner, bool is_reverify) {
  session_verification::VerificationProbe probe{circuit_id, std::move(transport), verification_timeout(),
                                                std::move(signing_key), is_reverify};
  (void)co_await probe_circuit_loopback(std::move(probe), std::move(owner));
}

// Waits for a run started elsewhere and starts none itself. It returns false as soon as the
// circuit is neither verified for the target nor under verification.
platform::runtime::Task<bool> CircuitManager::wait_for_verification(CircuitId circuit_id, std::string target) {
  const Instant deadline = platform::runtime::detail::deadline_after(verification_timeout());
  for (;;) {
    // Taken before the checks, so that a change arriving between them and the wait still wakes
    // this task.
    platform::runtime::Notified changed = verification_changed();
    if (is_verified_for(circuit_id, target)) co_return true;
    if (!verifying_circuits_.contains(circuit_id)) co_return false;
    // The deadline is fixed once before the loop, so wake-ups for other circuits do not lengthen
    // the wait.
    auto woken = co_await platform::runtime::timeout_at(deadline, std::move(changed));
    // One last look, in case the verification landed together with the timeout.
    if (!woken) co_return is_verified_for(circuit_id, target);
  }
}

}  // namespace relay_lib::circuit
