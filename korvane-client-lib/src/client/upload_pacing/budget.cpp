#include "korvane_client_lib/client/upload_pacing.hpp"

#include <limits>

#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace korvane_client_lib::client::upload_pacing {

std::optional<std::optional<EffectiveUploadPolicy>> UploadPolicyState::update_relay(
    RelayKey relay, std::optional<ManagedUploadRate> policy) {
  auto found = relays_.find(relay);
  if (found != relays_.end()) {
    if (policy && *policy == found->second) return std::nullopt;
    rate_index_.erase({found->second.bytes_per_second, relay});
    quantum_index_.erase({found->second.work_quantum_bytes, relay});
    relays_.erase(found);
  } else if (!policy) {
    return std::nullopt;
  }
  if (policy) {
    relays_.emplace(relay, *policy);
    rate_index_.emplace(policy->bytes_per_second, relay);
    quantum_index_.emplace(policy->work_quantum_bytes, relay);
  }

  std::optional<EffectiveUploadPolicy> candidate;
  if (!rate_index_.empty() && !quantum_index_.empty()) {
    candidate = EffectiveUploadPolicy{rate_index_.begin()->first, quantum_index_.begin()->first};
  }
  if (candidate == effective_) return std::nullopt;
  effective_ = candidate;
  if (policy_revision_ != std::numeric_limits<std::uint64_t>::max()) ++policy_revision_;
  return candidate;
}

UploadPacingBudget::UploadPacingBudget(
    std::shared_ptr<relay_lib::transport::emission_gate::EmissionGate> gate)
    : emission_gate_(std::move(gate)),
      payload_pacer_(std::make_shared<pacing::PayloadPacer>(emission_gate_)),
      budget_id_(platform::uuid::to_string(platform::uuid::random_v4())) {}

std::shared_ptr<UploadPacingBudget> UploadPacingBudget::create(platform::runtime::Handle runtime) {
  return std::shared_ptr<UploadPacingBudget>(
      new UploadPacingBudget(relay_lib::transport::emission_gate::EmissionGate::create(std::move(runtime))));
}

std::shared_ptr<UploadPacingBudget> UploadPacingBudget::create() {
  return std::shared_ptr<UploadPacingBudget>(
      new UploadPacingBudget(relay_lib::transport::emission_gate::EmissionGate::create()));
}

void UploadPacingBudget::update_relay(RelayKey relay, std::optional<ManagedUploadRate> policy) {
  std::optional<EffectiveUploadPolicy> effective;
  std::uint64_t revision = 0;
  {
    std::lock_guard guard(lock_);
    auto changed = state_.update_relay(relay, policy);
    if (!changed) return;
    effective = *changed;
    revision = state_.policy_revision();
    // Under the policy lock, so that the gate sees the policies in the order they changed.
    if (effective) {
      emission_gate_->update(true, effective->bytes_per_second, effective->work_quantum_bytes);
    } else {
      emission_gate_->update(false, 0, 0);
    }
  }
  if (effective) {
    VLOG_INFO(DIAGNOSTICS_TARGET, "Effective bandwidth policy changed", {"direction", "upload"}, {"budget_id", budget_id_},
              {"policy_revision", revision}, {"effective_bytes_per_second", effective->bytes_per_second},
              {"work_quantum_bytes", effective->work_quantum_bytes});
  } else {
    VLOG_INFO(DIAGNOSTICS_TARGET, "Effective bandwidth policy changed", {"direction", "upload"}, {"budget_id", budget_id_},
              {"policy_revision", revision}, {"effective_bytes_per_second", "none"},
              {"work_quantum_bytes", std::uint64_t{0}});
  }
}

std::optional<EffectiveUploadPolicy> UploadPacingBudget::effective_policy() const {
  std::lock_guard guard(lock_);
  return state_.effective();
}

std::uint64_t UploadPacingBudget::policy_revision() const {
  std::lock_guard guard(lock_);
  return state_.policy_revision();
}

}  // namespace korvane_client_lib::client::upload_pacing
