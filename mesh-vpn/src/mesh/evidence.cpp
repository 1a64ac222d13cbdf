/*
 * Keeps a gateway admission request as a pending attempt in a ledger and settles it by answer or
 * by timeout. begin() files the attempt under its target and acknowledge() settles it with the
 * circuit manager's clock; both then signal wake_, so that the loop in expire_stale() reads the
 * ledger's next deadline again. That loop sleeps until the deadline, a signal or cancellation, and
 * expires attempts only when the sleep itself ran out.
 */
#include "mesh/evidence.hpp"

#include <optional>

#include "platform/log.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::mesh {

namespace rt = platform::runtime;

// circuits_ is declared before ledger_, so it takes its copy of the pointer before the ledger's
// initializer moves the argument away.
AdmissionEvidence::AdmissionEvidence(std::shared_ptr<relay_lib::circuit::CircuitManager> circuits,
                                     std::string identity)
    : circuits_(circuits), identity_(std::move(identity)), ledger_(std::move(circuits), EVIDENCE_CAPACITY, EVIDENCE_TIMEOUT) {}

void AdmissionEvidence::begin(std::string target, CircuitId circuit, platform::Instant started, std::uint8_t kind) {
  Ledger::Attempt attempt{
      .circuit_id = std::move(circuit),
      .owner = identity_,
      .target = target,
      .context = {},
      .started_at = started,
      .rtt_sample = kind != 0,
  };
  // The attempt holds its own copy of the target, because the string itself is moved in here as
  // the ledger key.
  if (auto begun = ledger_.begin(std::move(target), std::move(attempt)); !begun) {
    VLOG_WARN(EVIDENCE_LOG_TARGET, "VPN admission evidence not recorded", {"error", to_string(begun.error())});
    return;
  }
  wake_.notify_one();
}

void AdmissionEvidence::acknowledge(std::string_view responder) {
  const platform::Instant now = circuits_->clock().now();
  const std::string key(responder);
  const auto answered = ledger_.acknowledge(key, responder, now, responder);
  using Kind = Ledger::Acknowledgement::Kind;
  if (answered.kind == Kind::Acknowledged) {
    wake_.notify_one();
  } else if (answered.kind == Kind::Mismatched) {
    VLOG_WARN(EVIDENCE_LOG_TARGET, "VPN admission response came from an unexpected peer");
  }
}

rt::Task<void> AdmissionEvidence::expire_stale(std::shared_ptr<AdmissionEvidence> evidence,
                                               rt::CancellationToken cancel) {
  for (;;) {
    rt::Notified woken = evidence->wake_.notified();
    woken.enable();  // before the deadline is read, so a begin in between still wakes us
    const std::optional<platform::Instant> deadline = evidence->ledger_.next_deadline();
    bool due = false;
    if (deadline) {
      // An attempt exactly 30 s old is not yet stale: wake just past it.
      auto waiting = rt::select(cancel.cancelled(), std::move(woken),
                                rt::sleep_until(*deadline + std::chrono::nanoseconds(1)));
      auto first = co_await std::move(waiting);
      if (first.index() == 0) co_return;
      // Index 1 is a wake-up: the ledger changed, so the loop goes round for the new deadline
      // instead of expiring anything.
      due = first.index() == 2;
    } else {
      // With no deadline there is nothing to time, so only a signal or cancellation ends this
      // wait.
      auto waiting = rt::select(cancel.cancelled(), std::move(woken));
      auto first = co_await std::move(waiting);
      if (first.index() == 0) co_return;
    }
    if (!due) continue;
    for (const auto& settled : evidence->ledger_.expire()) {
      VLOG_DEBUG(EVIDENCE_LOG_TARGET, "VPN admission attempt settled without response",
                 {"stale", relay_lib::circuit::attempt_ledger::to_string(std::get<2>(settled))});
    }
  }
}

}  // namespace mesh_vpn::mesh
