// Every change of the circuit pool: insertion with its path checks, reuse and eviction,
// removal with the state that hangs off a circuit, expiry, trimming and first-hop removal,
// the per-circuit counters, and the verified-target bookkeeping.

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "platform/log.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {
namespace storage_detail {

constexpr std::string_view LOG_TARGET = "relay_lib::circuit::storage";

// Eviction key: retiring (0) before unverified (1) before verified (2), then the older use.
using EvictionKey = std::tuple<int, Instant>;

// Smaller keys go first. A retiring circuit used a second ago still goes before an unverified one
// idle for an hour, because the class is compared before the time. A circuit that was never used
// counts from its creation.
EvictionKey eviction_key(const Circuit& circuit) {
  const int eviction_class = circuit.retiring() ? 0 : (circuit.verified() ? 2 : 1);
  return {eviction_class, circuit.last_used.value_or(circuit.created_at)};
}

// Node 0 is the owner and may be of any type; each later node must be a relay, and no identity may
// appear twice.
bool valid_path(const NodePath& path) {
  if (path.size() < 2) return false;
  routing::flow_net::IdentitySet seen;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0 && path[i].node_type != dht::routing::RELAY_NODE) return false;
    if (!seen.emplace(path[i].id).second) return false;
  }
  return true;
}

// Compares ids only, in order. Giving both end iterators makes paths of different length unequal
// instead of reading past the shorter one.
bool same_identities(const NodePath& a, const NodePath& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Node& x, const Node& y) { return x.id == y.id; });
}

}  // namespace storage_detail

// A snapshot: leases taken or dropped afterwards do not show in it.
std::unordered_set<CircuitId, CircuitIdHash> CircuitManager::leased_circuits() const {
  std::unordered_set<CircuitId, CircuitIdHash> leased;
  route_leases_.for_each([&](const route::RouteKey&, const route::RouteLease& lease) { leased.insert(lease.circuit_id); });
  return leased;
}

// Relays without circuits add nothing, and a relay listed twice contributes its circuits twice.
std::vector<CircuitId> CircuitManager::circuits_ending_at(std::span<const std::string> relays) const {
  std::vector<CircuitId> ids;
  for (const std::string& relay : relays) {
    circuits_by_terminal_.inspect(relay, [&](const std::vector<CircuitId>& at) { ids.insert(ids.end(), at.begin(), at.end()); });
  }
  return ids;
}

// Returns the id of a new circuit or of an existing one that already serves, so an id does not
// prove that something was inserted. nullopt means an invalid path, a hop count out of range, no
// circuit to evict or no free slot. The insertion lock is held throughout, so two insertions
// cannot both miss the same existing circuit.
std::optional<CircuitId> CircuitManager::add_circuit_inner(NodePath path, InsertionKind kind) {
  std::unique_lock insertion(insertion_lock_);
  if (!storage_detail::valid_path(path)) return std::nullopt;
  const std::size_t hops = path.size() - 1;
  if (hops < min_hops() || hops > max_hops()) return std::nullopt;

  std::optional<CircuitId> existing;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (!existing && storage_detail::same_identities(circuit.path, path)) existing = id;
  });
  if (existing) return existing;
  const bool targeted = kind.kind == InsertionKind::Kind::Targeted;
  // A targeted insertion needs just some circuit from this owner to this terminal, so one over
  // other relays will do, unless it is retiring.
  if (targeted) {
    circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
      if (!existing && !circuit.retiring() && circuit.owner() == path.front().id &&
          circuit.terminal() == path.back().id) {
        existing = id;
      }
    });
    if (existing) return existing;
  }

  const std::size_t capacity = effective_circuit_capacity();
  const bool full = pool_size() >= capacity;
  // Replanning replaces a circuit even when the pool has room. If no candidate is found below, the
  // insertion is refused in that case too.
  const bool evict = full || (!targeted && kind.replanning);
  if (evict) {
    const bool protect_leased = !targeted;
    const auto leased = protect_leased ? leased_circuits() : std::unordered_set<CircuitId, CircuitIdHash>{};
    std::optional<std::pair<CircuitId, storage_detail::EvictionKey>> choice;
    circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
      // A circuit under verification is never evicted to make room, whatever the kind.
      if (verifying_circuits_.contains(id)) return;
      // An untargeted insertion may only displace a longer circuit of the same owner that no lease
      // uses: a new path of three nodes can replace one of four, but not one of three. A targeted
      // insertion has no such limits.
      if (!targeted) {
        if (circuit.owner() != path.front().id || circuit.path.size() <= path.size()) return;
        if (leased.contains(id)) return;
      }
      const auto key = storage_detail::eviction_key(circuit);
      // The strict comparison keeps the first circuit seen among equal keys.
      if (!choice || key < choice->second) choice.emplace(id, key);
    });
    if (!choice) return std::nullopt;
    logged_remove(choice->first);
  }

  const CircuitId id = CircuitId::generate();
  std::optional<std::uint32_t> slot;
  {
    // A lock of its own, because logged_remove gives slots back on paths that do not hold the
    // insertion lock.
    std::lock_guard slots(hop_session_slots_lock_);
    slot = hop_session_slots_.acquire(capacity);
  }
  if (!slot) return std::nullopt;

  // Indexed first, so that a removal racing this insertion always finds the entry to drop.
  circuits_by_terminal_.compute(path.back().id, [&](std::optional<std::vector<CircuitId>>& ids) {
    if (!ids) ids.emplace();
    ids->push_back(id);
  });
  circuits_.insert(id, Circuit(id, std::move(path), clock_.now(), config_->routing.circuit_max_blocks, *slot));
  pooled_circuits_.fetch_add(1, std::memory_order_acq_rel);
  // Only a real insertion gets here; returning an existing circuit leaves the topology generation
  // alone.
  bump_topology_generation();
  return id;
}

// Takes the circuit out together with its sessions, revision, index entry, health record and slot.
// Of two racing calls only one finds the pool entry; the other returns nullopt, so the count drops
// once and the slot is released once.
std::optional<Circuit> CircuitManager::logged_remove(const CircuitId& id) {
  // Done first because it still needs the pool entry and the revision, both of which are erased
  // below.
  invalidate_hop_sessions(id);
  std::optional<Circuit> removed;
  circuits_.compute(id, [&](std::optional<Circuit>& entry) {
    if (!entry) return;
    removed = std::move(entry);
    entry.reset();
    pooled_circuits_.fetch_sub(1, std::memory_order_acq_rel);
    verification_attempt_revisions_.erase(id);  // with the pool entry still held
  });
  if (!removed) return std::nullopt;
  circuits_by_terminal_.compute(std::string(removed->terminal()), [&](std::optional<std::vector<CircuitId>>& ids) {
    if (!ids) return;
    std::erase(*ids, id);
    // Drops the terminal's entry with its last circuit, so the index does not collect empty lists.
    if (ids->empty()) ids.reset();
  });
  health_.erase(id);
  {
    std::lock_guard slots(hop_session_slots_lock_);
    // Released only after the circuit has left the pool, so a new circuit cannot get a slot that a
    // pooled one still holds.
    hop_session_slots_.release(removed->hop_session_slot);
  }
  VLOG_DEBUG(storage_detail::LOG_TARGET, "circuit removed", {"circuit_id", id.view()});
  return removed;
}

// Works in two steps: circuits that are over their block budget or lifetime are marked with this
// tick, and those marked under an earlier tick are removed. The tick must therefore grow from call
// to call, or marked circuits would stay.
void CircuitManager::expire_circuits(std::uint64_t tick) {
  const std::size_t count = pool_size();
  if (count == 0) return;
  const Instant now = clock_.now();
  circuits_.retain([&](const CircuitId&, Circuit& circuit) {
    if (circuit.retiring()) return true;
    const Duration lifetime = circuit.verified() ? VERIFIED_LIFETIME : UNVERIFIED_LIFETIME;
    // Age is cut to whole seconds, so a circuit at 59.9 s counts as 59 s old.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(elapsed_between(circuit.created_at, now));
    if (circuit.emitted_blocks >= circuit.block_budget || age >= lifetime) circuit.retiring_since = tick;
    return true;
  });

  // Circuits marked in this pass stay one more pass, retiring.
  const std::size_t budget = std::max<std::size_t>(count / 2, 1);
  std::vector<CircuitId> marked_earlier;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (circuit.retiring_since && *circuit.retiring_since < tick) marked_earlier.push_back(id);
  });
  if (marked_earlier.size() > budget) marked_earlier.erase(marked_earlier.begin() + budget, marked_earlier.end());
  // Removed after the iteration, since logged_remove changes the map that for_each is walking.
  for (const CircuitId& id : marked_earlier) logged_remove(id);
}

// Leaves retiring circuits out, whereas trim_identity_circuits counts them against its quota.
std::size_t CircuitManager::identity_circuit_count(std::string_view identity) const {
  std::size_t count = 0;
  circuits_.for_each([&](const CircuitId&, const Circuit& circuit) {
    if (!circuit.retiring() && !circuit.path.empty() && circuit.owner() == identity) ++count;
  });
  return count;
}

// Removes the identity's circuits in eviction order until the quota is met. With five owned and a
// quota of three, the two with the smallest keys go, retiring ones first.
void CircuitManager::trim_identity_circuits(std::string_view identity, std::size_t quota) {
  std::vector<std::pair<storage_detail::EvictionKey, CircuitId>> owned;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (!circuit.path.empty() && circuit.owner() == identity) owned.emplace_back(storage_detail::eviction_key(circuit), id);
  });
  // Also keeps owned.size() - quota below from wrapping around.
  if (owned.size() <= quota) return;
  std::sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < owned.size() - quota; ++i) logged_remove(owned[i].second);
}

// Returns how many circuits were found with this first relay; one that another task removes first
// is still counted.
std::size_t CircuitManager::remove_circuits_with_first_hop(std::string_view relay) {
  std::vector<CircuitId> through;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (circuit.first_relay() == relay) through.push_back(id);
  });
  for (const CircuitId& id : through) logged_remove(id);
  return through.size();
}

// Feeds both expiry, through the block count, and eviction order, through the last use. The count
// saturates, as wrapping to zero would put a spent circuit back under its budget.
void CircuitManager::record_emission(const CircuitId& id) {
  const Instant now = clock_.now();
  circuits_.with(id, [&](Circuit& circuit) {
    circuit.emitted_blocks = saturating_increment(circuit.emitted_blocks);
    circuit.last_used = now;
  });
}

void CircuitManager::record_confirmed_delivery(const CircuitId& id) {
  circuits_.with(id, [&](Circuit& circuit) {
    circuit.confirmed_deliveries = saturating_increment(circuit.confirmed_deliveries);
  });
}

void CircuitManager::mark_verified_for(const CircuitId& id, std::string_view target) {
  // A newly verified target changes route quality: cached leases are re-checked and
  // maintenance re-plans.
  const bool inserted =
      circuits_.inspect(id, [&](const Circuit& circuit) { return circuit.verified_targets->insert(target); })
          .value_or(false);
  // A target that was already present, or a circuit that is gone, changes nothing and causes no
  // re-planning.
  if (inserted) bump_quality_generation();
}

// Takes the target from each circuit but bumps the generation once at most, and not at all when no
// circuit held it.
void CircuitManager::clear_verified_for_target(std::string_view target) {
  bool held = false;
  circuits_.for_each([&](const CircuitId&, const Circuit& circuit) {
    if (circuit.verified_targets->erase(target)) held = true;
  });
  if (held) bump_quality_generation();
}

// nullopt clears the stored latency; an unknown id is ignored.
void CircuitManager::set_circuit_latency(const CircuitId& id, std::optional<LatencyMicros> latency_us) {
  circuits_.with(id, [&](Circuit& circuit) { circuit.latency_us = latency_us; });
}

void CircuitManager::set_routed_difficulty(const CircuitId& id, const pow::Difficulty& difficulty) {
  circuits_.with(id, [&](Circuit& circuit) { circuit.routed_difficulty = difficulty; });
}

// Gives the current revision, starting at 0 on first use, or nullopt for a missing or retiring
// circuit. The revision is created while the pool entry is held, and logged_remove erases it under
// the same entry, so none can appear for a circuit already removed.
std::optional<std::uint64_t> CircuitManager::verification_attempt_revision(const CircuitId& id) {
  std::optional<std::uint64_t> revision;
  circuits_.inspect(id, [&](const Circuit& circuit) {
    if (!circuit.retiring()) revision = verification_attempt_revisions_.get_or_insert_with(id, [] { return 0; }).first;
  });
  return revision;
}

void CircuitManager::activate_hop_sessions(const CircuitId& id,
                                           std::shared_ptr<session_route::ActiveHopSessionSet> set) {
  // Retires rather than invalidates: invalidating would raise the revision, and the new set, built
  // for the current one, would be stale at once.
  retire_hop_sessions(id);
  hop_session_sets_.insert_or_assign(id, std::move(set));
}

// Returns the set only while the circuit is not retiring, has the same path and revision, and the
// sessions can still encrypt. A set that fails one of the last three checks is invalidated on the
// spot, so a lookup can change state.
std::shared_ptr<session_route::ActiveHopSessionSet> CircuitManager::active_hop_sessions(const CircuitId& id) {
  const auto revision = verification_attempt_revision(id);
  if (!revision) return nullptr;
  auto set = hop_session_sets_.get(id);
  if (!set || !*set) return nullptr;
  const bool same_path =
      circuits_.inspect(id, [&](const Circuit& circuit) {
        return storage_detail::same_identities(circuit.path, (*set)->path);
      }).value_or(false);
  if (same_path && (*set)->revision == *revision && (*set)->sessions_can_encrypt()) return *set;
  invalidate_hop_sessions(id);
  return nullptr;
}

// Detaches the set and clears its live flag, so that holders of the shared pointer can see it is
// out of use. Returns false if there was no set.
bool CircuitManager::retire_hop_sessions(const CircuitId& id) {
  auto removed = hop_session_sets_.erase(id);
  if (!removed) return false;
  if (*removed) (*removed)->live.store(false, std::memory_order_release);
  return true;
}

// Goes further than retiring: the circuit loses its verified targets and its revision rises, so a
// verification under way fails its next revision check. Without an active set nothing happens, and
// repeated calls do not raise the revision again.
void CircuitManager::invalidate_hop_sessions(const CircuitId& id) {
  if (!retire_hop_sessions(id)) return;
  circuits_.inspect(id, [](const Circuit& circuit) { circuit.verified_targets->clear(); });
  verification_attempt_revisions_.with(id, [](std::uint64_t& revision) { ++revision; });
  // Wakes waiters last, so that they see the cleared targets and the new revision.
  state_changed_.notify_waiters();
}

}  // namespace relay_lib::circuit
