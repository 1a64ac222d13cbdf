#pragma once
// The upload pacing budget of one local identity. Every relay the identity is attached to
// may impose an upload policy (a rate and a work quantum, from its bandwidth assignment);
// the budget keeps one per relay connection and applies the smallest rate and,
// independently, the smallest work quantum to the identity's emission gate. It also owns
// the identity's payload pacer, through which every managed payload reserves its credit.
//
//   auto budget = UploadPacingBudget::create();            // on the calling runtime
//   budget->update_relay(connection_id, ManagedUploadRate{1'000'000, 4'096});
//   auto permit = co_await budget->payload_pacer()->acquire(deadline, bound);

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvane_client_lib/client/pacing.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/transport/emission_gate.hpp"

namespace korvane_client_lib::client::upload_pacing {

inline constexpr std::string_view DIAGNOSTICS_TARGET = "korvane_client_lib::throughput_diagnostics";

// One relay's upload policy.
struct ManagedUploadRate {
  std::uint64_t bytes_per_second = 0;
  std::uint32_t work_quantum_bytes = 0;
  friend bool operator==(const ManagedUploadRate&, const ManagedUploadRate&) = default;
};

// The policy applied to the gate: the smallest rate and the smallest work quantum over the
// relays, which may come from different relays.
using EffectiveUploadPolicy = ManagedUploadRate;

// The budget's relay policies and what they add up to; no lock, no gate. A relay key is
// the stable identifier of the relay view's QUIC connection.
class UploadPolicyState {
 public:
  using RelayKey = std::uintptr_t;

  explicit UploadPolicyState(std::uint64_t policy_revision = 0) : policy_revision_(policy_revision) {}

  // Sets or clears one relay's policy; the new effective policy when it changed (the
  // revision then moved on by one, saturating), else nothing.
  std::optional<std::optional<EffectiveUploadPolicy>> update_relay(RelayKey relay,
                                                                  std::optional<ManagedUploadRate> policy);

  const std::optional<EffectiveUploadPolicy>& effective() const { return effective_; }
  std::uint64_t policy_revision() const { return policy_revision_; }
  std::size_t relay_count() const { return relays_.size(); }

 private:
  std::optional<EffectiveUploadPolicy> effective_;
  std::unordered_map<RelayKey, ManagedUploadRate> relays_;
  std::set<std::pair<std::uint64_t, RelayKey>> rate_index_;      // first: the smallest rate
  std::set<std::pair<std::uint32_t, RelayKey>> quantum_index_;  // first: the smallest quantum
  std::uint64_t policy_revision_;
};

class UploadPacingBudget {
 public:
  using RelayKey = UploadPolicyState::RelayKey;

  // An idle gate (no policy) whose scheduler runs on `runtime`, and its pacer.
  static std::shared_ptr<UploadPacingBudget> create(platform::runtime::Handle runtime);
  // On the runtime of the calling task.
  static std::shared_ptr<UploadPacingBudget> create();

  UploadPacingBudget(const UploadPacingBudget&) = delete;
  UploadPacingBudget& operator=(const UploadPacingBudget&) = delete;

  // Sets (a policy) or clears (nothing) one relay's policy; a change of the effective
  // policy goes to the gate (under the policy lock, which is taken before the gate's) and
  // is logged once. Never fails.
  void update_relay(RelayKey relay, std::optional<ManagedUploadRate> policy);

  // The identity's assigned upload rate: none while unpaced.
  std::optional<EffectiveUploadPolicy> effective_policy() const;
  std::uint64_t policy_revision() const;

  const std::shared_ptr<pacing::PayloadPacer>& payload_pacer() const { return payload_pacer_; }
  const std::shared_ptr<relay_lib::transport::emission_gate::EmissionGate>& emission_gate() const {
    return emission_gate_;
  }
  // A random version-4 UUID in hyphenated form, fixed for the budget's life.
  const std::string& budget_id() const { return budget_id_; }

 private:
  explicit UploadPacingBudget(std::shared_ptr<relay_lib::transport::emission_gate::EmissionGate> gate);

  std::shared_ptr<relay_lib::transport::emission_gate::EmissionGate> emission_gate_;
  std::shared_ptr<pacing::PayloadPacer> payload_pacer_;
  std::string budget_id_;
  mutable std::mutex lock_;
  UploadPolicyState state_;  // under lock_
};

}  // namespace korvane_client_lib::client::upload_pacing
