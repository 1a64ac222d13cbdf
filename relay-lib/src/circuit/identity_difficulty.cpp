#include "relay_lib/circuit/identity_difficulty.hpp"

#include <mutex>
#include <tuple>

#include "platform/log.hpp"

namespace relay_lib::circuit::identity_difficulty {
namespace {

using Kind = AssignmentRejection::Kind;

constexpr std::string_view LOG_TARGET = "relay_lib::circuit::identity_difficulty";
constexpr std::string_view IDENTITY_CAPACITY = "per-identity difficulty capacity for this relay is exhausted";


bool same_policy(const IdentityDifficulty& entry, const pow::Difficulty& difficulty, std::uint32_t quantum) {
  return entry.difficulty == difficulty && entry.work_quantum == quantum;
}

// The outcome of one check-and-store on a relay's identity entries.
struct Stored {
  std::optional<AssignmentRejection> rejection;
  bool changed = false;
};

// Stores `next` for the identity unless the entry of a newer view or a newer generation of
// the same view is there; `stale_when` decides, for the same view, which generations lose.
template <class StaleWhen>
Stored check_and_store(std::optional<IdentityMap>& relay_entry,
                       std::string_view identity, const IdentityDifficulty& next, StaleWhen stale_when) {
  if (!relay_entry) relay_entry.emplace();
  auto& identities = *relay_entry;
  auto found = identities.find(identity);
  Stored stored;
  if (found != identities.end()) {
    const IdentityDifficulty& current = found->second;
    if (next.view_generation < current.view_generation) return {AssignmentRejection::superseded(), false};
    if (next.view_generation == current.view_generation && stale_when(current))
      return {AssignmentRejection::stale(next.generation, current.generation), false};
    stored.changed = !same_policy(current, next.difficulty, next.work_quantum);
    found->second = next;
    return stored;
  }
  if (identities.size() >= MAX_IDENTITIES_PER_RELAY) {
    return {AssignmentRejection::unavailable(std::string(IDENTITY_CAPACITY)), false};
  }
  identities.emplace(std::string(identity), next);
  stored.changed = true;
  return stored;
}

}  // namespace

std::string to_string(const AssignmentRejection& rejection) {
  switch (rejection.kind) {
    case Kind::Stale:
      return "assignment generation " + std::to_string(rejection.received) + " precedes adopted generation " +
             std::to_string(rejection.adopted);
    case Kind::Superseded: return "assignment belongs to a connection superseded by a newer one";
    case Kind::OutOfBounds:
      return "assignment is outside the authenticated bounds; this identity's policy was revoked: " +
             (rejection.bounds ? bandwidth::to_string(*rejection.bounds) : std::string());
    case Kind::Unavailable: return "assignment could not be installed: " + rejection.detail;
  }
  return {};
}

RelayDifficulties::RelayDifficulties(std::uint64_t max_circuits, FirstHopUpdate update_first_hops,
                                     std::atomic<std::uint64_t>* quality_generation)
    : quality_generation_(quality_generation != nullptr ? quality_generation : &own_quality_generation_),
      max_relays_(std::max<std::uint64_t>(max_circuits, 1)),
      update_first_hops_(std::move(update_first_hops)) {}

std::expected<void, AssignmentRejection> RelayDifficulties::adopt_bandwidth_assignment(
    std::string_view relay, std::string_view identity, std::uint64_t view_generation,
    const bandwidth::BandwidthAssignment& assignment) {
  const std::string relay_key(relay);
  const std::uint64_t generation = assignment.generation;
  // A first look without exclusive access: an older generation of the same view is
  // refused before its bounds are even checked.
  bool from_older_view = false;
  std::optional<std::uint64_t> adopted_generation;
  identity_difficulties_.inspect(relay_key, [&](const IdentityMap& identities) {
    auto found = identities.find(identity);
    if (found == identities.end()) return;
    if (view_generation < found->second.view_generation) from_older_view = true;
    else if (view_generation == found->second.view_generation && generation < found->second.generation)
      adopted_generation = found->second.generation;
  });
  if (adopted_generation) return std::unexpected(AssignmentRejection::stale(generation, *adopted_generation));

  if (auto bounds = assignment.validate_bounds(); !bounds) {
    revoke_identity_relay_difficulty(relay, identity, view_generation);
    return std::unexpected(AssignmentRejection::out_of_bounds(bounds.error()));
  }
  if (from_older_view) return std::unexpected(AssignmentRejection::superseded());

  const IdentityDifficulty next{generation, view_generation, assignment.work_quantum_bytes, assignment.difficulty};
  const Stored stored = identity_difficulties_.compute(relay_key, [&](std::optional<IdentityMap>& entry) {
    return check_and_store(entry, identity, next, [&](const IdentityDifficulty& current) {
      return generation < current.generation;
    });
  });
  if (stored.rejection) return std::unexpected(*stored.rejection);
  // The identity's own price is stored (and read by its first-hop lookups) even when the
  // fallback below is refused, so leases must learn of it either way.
  if (stored.changed) bump_quality();

  if (auto observed = observe_relay_difficulty(relay, assignment.difficulty, assignment.work_quantum_bytes); !observed)
    return std::unexpected(AssignmentRejection::unavailable(to_string(observed.error())));
  return {};
}

std::expected<void, AssignmentRejection> RelayDifficulties::adopt_default_relay_difficulty(
    std::string_view relay, std::string_view identity, std::uint64_t view_generation) {
  const IdentityDifficulty next{0, view_generation, DEFAULT_WORK_QUANTUM, pow::MINIMUM_EXPRESS_DIFFICULTY};
  const Stored stored = identity_difficulties_.compute(std::string(relay), [&](std::optional<IdentityMap>& entry) {
    // On the same view only a default may follow a default.
    return check_and_store(entry, identity, next, [](const IdentityDifficulty& current) {
      return current.generation != 0;
    });
  });
  if (stored.rejection) return std::unexpected(*stored.rejection);
  if (auto observed = observe_relay_difficulty(relay, next.difficulty, next.work_quantum); !observed)
    return std::unexpected(AssignmentRejection::unavailable(to_string(observed.error())));
  // The identity's own price changed even when the relay's fallback did not.
  if (stored.changed) bump_quality();
  return {};
}

bool RelayDifficulties::revoke_identity_relay_difficulty(std::string_view relay, std::string_view identity,
                                                         std::uint64_t view_generation) {
  enum class Outcome { Unchanged, RelayEmptied, Remaining };
  std::optional<RelayDifficultyPolicy> remaining;
  const Outcome outcome = identity_difficulties_.compute(std::string(relay), [&](std::optional<IdentityMap>& entry) {
    if (!entry || entry->empty()) {
      entry.reset();
      return Outcome::RelayEmptied;
    }
    auto found = entry->find(identity);
    if (found == entry->end() || found->second.view_generation != view_generation) return Outcome::Unchanged;
    entry->erase(found);
    bump_quality();
    if (entry->empty()) {
      entry.reset();
      return Outcome::RelayEmptied;
    }
    // The fallback follows the most recent of the remaining adoptions.
    const IdentityDifficulty* latest = nullptr;
    for (const auto& [name, candidate] : *entry) {
      if (!latest || std::tie(candidate.view_generation, candidate.generation) >
                         std::tie(latest->view_generation, latest->generation))
        latest = &candidate;
    }
    remaining = RelayDifficultyPolicy{latest->work_quantum, latest->difficulty};
    return Outcome::Remaining;
  });

  switch (outcome) {
    case Outcome::Unchanged: return false;
    case Outcome::RelayEmptied: drop_fallback(relay); return true;
    case Outcome::Remaining:
      if (auto observed = observe_relay_difficulty(relay, remaining->difficulty, remaining->work_quantum); !observed)
        VLOG_WARN(LOG_TARGET, "remaining identity policy could not refresh the relay fallback",
                  {"error", to_string(observed.error())});
      return false;
  }
  return false;
}

void RelayDifficulties::drop_fallback(std::string_view relay) {
  bool existed = false;
  {
    std::unique_lock guard(fallbacks_lock_);
    if (auto found = relay_fallbacks_.find(relay); found != relay_fallbacks_.end()) {
      relay_fallbacks_.erase(found);
      existed = true;
    }
  }
  if (existed) bump_quality();
}

std::expected<void, CircuitError> RelayDifficulties::observe_relay_difficulty(
    std::string_view relay, const pow::Difficulty& difficulty, std::uint32_t work_quantum) {
  if (auto valid = difficulty.validate_runtime(); !valid)
    return std::unexpected(CircuitError(CircuitError::Kind::Difficulty, pow::to_string(valid.error())));
  if (work_quantum == 0) return std::unexpected(CircuitError::Kind::ZeroWorkQuantum);
  bool changed = false;
  {
    std::unique_lock guard(fallbacks_lock_);
    auto found = relay_fallbacks_.find(std::string(relay));
    const RelayDifficultyPolicy next{work_quantum, difficulty};
    if (found == relay_fallbacks_.end()) {
      if (relay_fallbacks_.size() >= max_relays_) return std::unexpected(CircuitError::Kind::PolicyCapacity);
      relay_fallbacks_.emplace(std::string(relay), next);
      changed = true;
    } else if (found->second != next) {
      found->second = next;
      changed = true;
    }
  }
  if (changed) bump_quality();
  if (update_first_hops_) update_first_hops_(relay, difficulty);
  return {};
}

std::optional<IdentityDifficulty> RelayDifficulties::identity_difficulty(std::string_view relay,
                                                                         std::string_view identity) const {
  std::optional<IdentityDifficulty> result;
  identity_difficulties_.inspect(relay, [&](const IdentityMap& identities) {
    if (auto found = identities.find(identity); found != identities.end()) result = found->second;
  });
  return result;
}

std::optional<RelayDifficultyPolicy> RelayDifficulties::relay_fallback(std::string_view relay) const {
  std::shared_lock guard(fallbacks_lock_);
  auto found = relay_fallbacks_.find(relay);
  if (found == relay_fallbacks_.end()) return std::nullopt;
  return found->second;
}

bool RelayDifficulties::has_relay_fallback(std::string_view relay) const {
  std::shared_lock guard(fallbacks_lock_);
  return relay_fallbacks_.find(relay) != relay_fallbacks_.end();
}

std::vector<std::string> RelayDifficulties::relays_with_fallback() const {
  std::vector<std::string> relays;
  std::shared_lock guard(fallbacks_lock_);
  relays.reserve(relay_fallbacks_.size());
  for (const auto& [relay, policy] : relay_fallbacks_) relays.push_back(relay);
  return relays;
}

std::optional<RelayDifficultyPolicy> RelayDifficulties::first_hop_policy(std::string_view relay,
                                                                         std::string_view identity) const {
  if (auto own = identity_difficulty(relay, identity)) return RelayDifficultyPolicy{own->work_quantum, own->difficulty};
  return relay_fallback(relay);
}

}  // namespace relay_lib::circuit::identity_difficulty
