#pragma once
// Admission evidence: the client's admission request to a gateway, remembered as a pending
// route attempt in the circuit manager's route health. The gateway's answer acknowledges it
// (a round trip over the circuit that carried the request); no answer within 30 s settles it
// as failed. At most one attempt is pending, keyed by the gateway's identity.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/circuit/attempt_ledger.hpp"

namespace mesh_vpn::mesh {

using relay_lib::circuit::CircuitId;

inline constexpr std::string_view EVIDENCE_LOG_TARGET = "mesh_vpn::mesh::evidence";
inline constexpr std::size_t EVIDENCE_CAPACITY = 1;
inline constexpr platform::Duration EVIDENCE_TIMEOUT = std::chrono::seconds(30);

class AdmissionEvidence {
 public:
  using Ledger = relay_lib::circuit::attempt_ledger::RouteAttemptLedger<std::string>;

  // An empty ledger bound to the circuit manager, whose clock times the answers.
  AdmissionEvidence(std::shared_ptr<relay_lib::circuit::CircuitManager> circuits, std::string identity);

  // Records a request sent to `target` over `circuit`. `kind` 1 marks a request that had
  // not been sent successfully before; route health takes only those as round-trip samples.
  void begin(std::string target, CircuitId circuit, platform::Instant started, std::uint8_t kind);
  // Settles the attempt that `responder` answered.
  void acknowledge(std::string_view responder);
  // Settles attempts whose deadline passed, until `cancel` fires.
  static platform::runtime::Task<void> expire_stale(std::shared_ptr<AdmissionEvidence> evidence,
                                                    platform::runtime::CancellationToken cancel);

  const Ledger& ledger() const { return ledger_; }

 private:
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits_;
  std::string identity_;
  Ledger ledger_;
  platform::runtime::Notify wake_;  // notify_one: one stored wake-up at most
};

}  // namespace mesh_vpn::mesh
