#pragma once
// The circuit state of one network engine: the pool of onion circuits its local
// identities own, the relay graph they are planned over, the proof-of-work policies of
// their first hops, route leases and balancing, route health, and the bookkeeping of
// circuit verification and hop sessions. Shared behind a std::shared_ptr by every task
// that sends, receives, verifies or maintains circuits; every operation is safe from any
// thread. Its only tasks are the verification runs started in its task set; it keeps no
// timer.
//
// Lock order, outermost first: relay graph (read) -> insertion lock -> pool shards ->
// verification revision shards; insertion lock -> in-flight shards; insertion lock ->
// hop-session slots; a route's balancing mutex -> insertion lock; pool shards -> health
// shards -> target back-off shards. The route-health deadline and path-probe epoch
// mutexes, the pending-verification shards and the verification task set's mutex are
// taken with no map entry held.
//
// The operations are defined in the files of their module: storage (pool changes),
// maintenance (planning), route (selection, leases, routed blocks), health (route health,
// attempts, suspicion, quarantine, verification scheduling), verification (answers and
// results), session_verification (setup probes and loopback runs), session_route (hop
// sessions and session targets), relay_error and topology.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/bounded_cache.hpp"
#include "platform/clock.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/bandwidth/manager.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/balance.hpp"
#include "relay_lib/circuit/candidate.hpp"
#include "relay_lib/circuit/error.hpp"
#include "relay_lib/circuit/health.hpp"
#include "relay_lib/circuit/identity_difficulty.hpp"
#include "relay_lib/circuit/mining_rates.hpp"
#include "relay_lib/circuit/route.hpp"
#include "relay_lib/circuit/session_route.hpp"
#include "relay_lib/circuit/session_setup.hpp"
#include "relay_lib/circuit/session_slots.hpp"
#include "relay_lib/circuit/session_verification.hpp"
#include "relay_lib/circuit/types.hpp"
#include "relay_lib/circuit/verification.hpp"
#include "relay_lib/config/network_config.hpp"
#include "relay_lib/pow/command_policy.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"
#include "relay_lib/routing/flow_net.hpp"

namespace relay_lib::circuit {

using routing::flow_net::FlowNetwork;
using routing::flow_net::IdentitySet;
using FirstHopPolicy = identity_difficulty::RelayDifficultyPolicy;

inline constexpr std::size_t ROUTE_LEASE_CAPACITY = 2'048;
inline constexpr Duration ROUTE_STATE_IDLE = std::chrono::seconds(600);
inline constexpr std::size_t UNREACHABLE_REPORT_CAPACITY = 256;
inline constexpr Duration UNREACHABLE_REPORT_TTL = std::chrono::seconds(5);
inline constexpr Duration VERIFIED_LIFETIME = std::chrono::seconds(14'400);
inline constexpr Duration UNVERIFIED_LIFETIME = std::chrono::seconds(7'200);
// Selection keeps a switched lease for this long, and confirms a replacement over it.
inline constexpr Duration ROUTE_SWITCH_HOLD = std::chrono::seconds(10);
// A faster candidate dominates by at least this much and by more than a quarter.
inline constexpr LatencyMicros DOMINANCE_MIN_GAIN_US = 20'000;

// Why a circuit is inserted.
struct InsertionKind {
  enum class Kind : std::uint8_t { Planned, Targeted };
  Kind kind = Kind::Planned;
  bool replanning = false;  // Planned only: insert only in place of a longer circuit

  static InsertionKind planned(bool replanning) { return {Kind::Planned, replanning}; }
  static InsertionKind targeted() { return {Kind::Targeted, false}; }
};

// One route request of the routed-block and session-target code; borrowed for one call.
struct TargetRouteRequest {
  std::string_view owner;
  std::string_view target;
  std::span<const std::string> attachments;  // target_attachment_relays(target)
  std::uint64_t payload_bytes = 0;
  pow::Difficulty difficulty;  // the command's difficulty, validated by the caller
};

struct SuspectRoute {
  CircuitId circuit_id;
  std::string target;
  bool excluded = false;  // true: the target moved to a recently working alternative
};

// A pooled circuit the owner could route over, and whether it is verified for the owner.
struct RoutableCircuit {
  CircuitId circuit_id;
  bool verified_for_owner = false;
};

enum class VerificationUrgency : std::uint8_t { Routine, Urgent };

// A circuit handed out for verification, and the receipt deadline of each of its phases.
struct DueVerification {
  CircuitId circuit_id;
  std::string owner;  // path node 0
  std::string relay;  // path node 1, whose connection carries the probes
  Duration timeout{};
};

// An unmined block to a target with its onion route, and where to send it.
struct RoutedBlock {
  block::Block block;
  CircuitId circuit_id;
  std::string first_hop;
};

class CircuitManager {
 public:
  // A manager with bandwidth management disabled.
  static std::shared_ptr<CircuitManager> create(std::shared_ptr<const config::NetworkConfig> config,
                                                const platform::Clock& clock = platform::system_clock());
  static std::shared_ptr<CircuitManager> with_bandwidth_manager(
      std::shared_ptr<const config::NetworkConfig> config,
      std::shared_ptr<const bandwidth::BandwidthManager> bandwidth_manager,
      const platform::Clock& clock = platform::system_clock());

  // Use create() or with_bandwidth_manager(); the clock must outlive the manager.
  CircuitManager(std::shared_ptr<const config::NetworkConfig> config,
                 std::shared_ptr<const bandwidth::BandwidthManager> bandwidth_manager, const platform::Clock& clock);
  CircuitManager(const CircuitManager&) = delete;
  CircuitManager& operator=(const CircuitManager&) = delete;

  // ---- state, generations and settings ----------------------------------------------

  const platform::Clock& clock() const { return clock_; }
  const config::NetworkConfig& config() const { return *config_; }
  const bandwidth::BandwidthManager& bandwidth_manager() const { return *bandwidth_manager_; }
  // The command policy, or the text of the failure to build it from the configuration.
  const std::expected<std::shared_ptr<const pow::CommandPowPolicy>, pow::CommandPowPolicyError>&
  command_pow_policy() const {
    return command_pow_policy_;
  }
  identity_difficulty::RelayDifficulties& relay_difficulties() { return relay_difficulties_; }
  const identity_difficulty::RelayDifficulties& relay_difficulties() const { return relay_difficulties_; }
  void record_mining_sample(const pow::Difficulty& difficulty, Duration elapsed) {
    mining_rates_.record_mining_sample(difficulty, elapsed);
  }
  std::optional<Duration> expected_mining_time(const pow::Difficulty& difficulty) const {
    return mining_rates_.expected_mining_time(difficulty);
  }
  platform::runtime::Semaphore& verification_permits() { return verification_permits_; }
  // 2 x the parallelism, or 2 when it is unknown (0).
  static std::size_t verification_permit_count(unsigned parallelism);
  // The configured verification time-out in whole seconds, at least 1 s.
  Duration verification_timeout() const;

  void bump_topology_generation();
  std::uint64_t current_topology_generation() const { return topology_generation_.load(std::memory_order_acquire); }
  std::uint64_t current_quality_generation() const { return quality_generation_.load(std::memory_order_acquire); }
  void bump_quality_generation() { quality_generation_.fetch_add(1, std::memory_order_acq_rel); }
  // Identity views read and advance it to form their view id.
  std::uint64_t next_attachment_view_id() { return attachment_counter_.fetch_add(1, std::memory_order_acq_rel); }
  // Wakes every waiter on topology changes, pool insertions and verification changes.
  platform::runtime::Notified state_changed() const { return state_changed_.notified(); }
  platform::runtime::Notified verification_changed() const { return state_changed_.notified(); }
  void notify_state_changed() const { state_changed_.notify_waiters(); }

  void set_local_identity_count(std::size_t count);
  std::size_t effective_circuit_capacity() const { return effective_capacity_.load(std::memory_order_acquire); }
  // Clamps (minimum >= 1, maximum >= minimum), stores and logs the range.
  void set_hop_range(std::size_t minimum, std::size_t maximum);
  std::size_t min_hops() const { return min_hops_.load(std::memory_order_acquire); }
  std::size_t max_hops() const { return max_hops_.load(std::memory_order_acquire); }
  std::uint64_t maintenance_tick() const { return maintenance_tick_.load(std::memory_order_acquire); }

  std::optional<FirstHopPolicy> first_hop_policy(std::string_view relay, std::string_view identity) const {
    return relay_difficulties_.first_hop_policy(relay, identity);
  }

  // The relay graph under its reader-writer lock.
  template <class F>
  decltype(auto) read_relay_graph(F&& f) const {
    std::shared_lock guard(relay_graph_lock_);
    return std::invoke(std::forward<F>(f), std::as_const(relay_graph_));
  }
  template <class F>
  decltype(auto) write_relay_graph(F&& f) {
    std::unique_lock guard(relay_graph_lock_);
    return std::invoke(std::forward<F>(f), relay_graph_);
  }

  // ---- pool reads ---------------------------------------------------------------------

  std::optional<NodePath> get_circuit(const CircuitId& id) const;
  std::optional<Circuit> circuit_snapshot(const CircuitId& id) const;
  std::vector<Circuit> get_active_circuits() const;
  std::optional<std::string> circuit_first_hop(const CircuitId& id) const;
  // Counted as circuits enter and leave, so a reader never sees the sum of two moments that
  // a walk of the map's shards can add up to: it never exceeds the slots the circuits hold.
  std::size_t pool_size() const { return pooled_circuits_.load(std::memory_order_acquire); }

  // ---- storage --------------------------------------------------------------------------

  // Inserts a circuit over the path, or names the existing circuit that makes it needless;
  // none when the path is refused or the pool has no room for it.
  std::optional<CircuitId> add_circuit_inner(NodePath path, InsertionKind kind);
  // Removes a circuit with its hop sessions, revision, health record and slot.
  std::optional<Circuit> logged_remove(const CircuitId& id);
  // Marks aged or spent circuits retiring and removes, at most max(n / 2, 1) at a time,
  // those marked by an earlier pass.
  void expire_circuits(std::uint64_t tick);
  std::size_t identity_circuit_count(std::string_view identity) const;
  void trim_identity_circuits(std::string_view identity, std::size_t quota);
  std::size_t remove_circuits_with_first_hop(std::string_view relay);
  void record_emission(const CircuitId& id);
  void record_confirmed_delivery(const CircuitId& id);
  // Verified targets: filled by verification and acknowledged deliveries.
  void mark_verified_for(const CircuitId& id, std::string_view target);
  void clear_verified_for_target(std::string_view target);
  // Written by verification and routed-block building.
  void set_circuit_latency(const CircuitId& id, std::optional<LatencyMicros> latency_us);
  void set_routed_difficulty(const CircuitId& id, const pow::Difficulty& difficulty);
  // Circuits with a verification run in flight; never evicted to make room.
  platform::ConcurrentMap<CircuitId, bool, CircuitIdHash>& verifying_circuits() { return verifying_circuits_; }

  // ---- hop sessions and verification revisions ------------------------------------------

  // The circuit's revision (0 for a circuit never invalidated); none while it is not
  // pooled or retiring.
  std::optional<std::uint64_t> verification_attempt_revision(const CircuitId& id);
  // Retires the circuit's previous set and installs the new one.
  void activate_hop_sessions(const CircuitId& id, std::shared_ptr<session_route::ActiveHopSessionSet> set);
  // The valid set of the circuit, invalidating one that no longer fits.
  std::shared_ptr<session_route::ActiveHopSessionSet> active_hop_sessions(const CircuitId& id);
  bool retire_hop_sessions(const CircuitId& id);
  // Retires the set and withdraws the circuit's verification.
  void invalidate_hop_sessions(const CircuitId& id);

  // ---- verification ---------------------------------------------------------------------

  // Reserves the circuit for one run (pooled or not); false while a run holds it.
  bool try_begin_verification(const CircuitId& id);
  // Authenticates an answer of command 36 (the returned block and its proof) and hands its
  // receipts to the waiting probe; false, with nothing changed, for anything else.
  bool check_verification_response(platform::ByteView block, platform::ByteView proof);
  // Records a run's success for the target unless the revision moved on or the circuit
  // left the pool or is retiring.
  bool finish_circuit_verification(const CircuitId& id, std::string_view target, std::uint64_t revision,
                                   LatencyMicros round_trip_us);
  bool is_verified_for(const CircuitId& id, std::string_view target) const;
  // A live circuit of the identity whose first relay has a known difficulty policy.
  bool has_authenticated_circuit_for(std::string_view identity) const;
  bool is_verifying(const CircuitId& id) const { return verifying_circuits_.contains(id); }
  // Setup probes waiting for their answers, by challenge.
  verification::PendingVerifications& pending_verifications() { return pending_verifications_; }
  // Starts a background verification in the manager's task set, reaping finished ones.
  void spawn_verification_task(platform::runtime::Task<void> job);
  void abort_verification_tasks();

  // One setup phase over the circuit and back (the caller holds the reservation).
  platform::runtime::Task<std::expected<session_verification::PhaseResponse, CircuitError>> session_probe(
      Duration timeout, std::span<const session_setup::Bytes> setups, std::uint8_t phase,
      CircuitId circuit_id, const session_verification::VerificationTransport& transport,
      const crypto::SigningKey& signing_key, std::span<const Node> path, verification::InFlightGuard& guard);
  // Offer, finish and activation of the hop sessions (the caller holds the reservation).
  platform::runtime::Task<std::expected<session_verification::VerificationTimings, CircuitError>>
  establish_circuit_hops(Duration timeout, CircuitId circuit_id,
                         session_verification::VerificationTransport transport,
                         crypto::SigningKey signing_key, std::string owner,
                         verification::InFlightGuard& guard);
  // A whole run with its guard, log line and health record (the caller holds the reservation).
  platform::runtime::Task<std::expected<session_verification::VerificationTimings, CircuitError>>
  probe_circuit_loopback(session_verification::VerificationProbe probe, std::string owner);
  // A run under a verification permit and a reservation of its own; none when no run started.
  platform::runtime::Task<
      std::optional<std::expected<session_verification::VerificationTimings, CircuitError>>>
  probe_with_slot(session_verification::VerificationProbe probe, std::string owner);
  platform::runtime::Task<void> verify_circuit_loopback(CircuitId circuit_id,
                                                        session_verification::VerificationTransport transport,
                                                        crypto::SigningKey signing_key, std::string owner,
                                                        bool is_reverify);
  // Waits for the run in flight, if any, to verify the circuit for the target.
  platform::runtime::Task<bool> wait_for_verification(CircuitId circuit_id, std::string target);

  // ---- verification scheduling and liveness pings ---------------------------------------

  // Hands out the covered circuits that need a run now, each held for its timeout.
  std::vector<DueVerification> circuits_due_for_verification(const health::VerificationScope& scope,
                                                             Duration minimum_age, Instant now);
  std::vector<std::pair<CircuitId, NodePath>> circuits_needing_ping() const;
  // True while the circuit carries live traffic and was verified less than 600 s ago.
  bool circuit_ping_deferred(const CircuitId& id, Instant now);

  // ---- sends over circuits ----------------------------------------------------------------

  bool has_active_hop_sessions(const CircuitId& id);
  // A send over the circuit's valid hop sessions to a target attached to its last relay.
  std::expected<std::shared_ptr<session_route::PreparedSessionRoute>, CircuitError> prepare_session_target(
      const CircuitId& id, std::string_view target, const pow::Difficulty& minimum_difficulty);
  // Whether the sessions a packet was prepared over are still live and usable; a set that
  // can no longer encrypt is invalidated when it is still the circuit's.
  bool is_current_session_generation(const session_route::CircuitSessionGeneration& generation);
  // The circuit a peer session to the target uses: the hint when it still fits, else route
  // selection's choice.
  std::expected<CircuitId, CircuitError> select_session_target(std::string_view target,
                                                               std::uint64_t payload_len,
                                                               const pow::Difficulty& minimum_difficulty,
                                                               const crypto::SigningKey& sender,
                                                               std::optional<CircuitId> hint);
  // select_session_target for a target text that parses as a key.
  std::expected<CircuitId, CircuitError> select_session_circuit(std::string_view target,
                                                                std::uint64_t payload_len,
                                                                const pow::Difficulty& minimum_difficulty,
                                                                const crypto::SigningKey& sender,
                                                                std::optional<CircuitId> hint);
  // An unmined routed block over the hinted circuit or the pair's leased one, at the first
  // relay's price for its size in the mode `mode_source` names.
  std::expected<RoutedBlock, CircuitError> build_routed_block(
      std::string_view target, std::vector<std::uint8_t> payload, const pow::Difficulty& minimum_difficulty,
      const crypto::SigningKey& sender, std::optional<CircuitId> hint,
      pow::ModeSource mode_source = pow::ModeSource::RelayPrice);

  // ---- planning and building ----------------------------------------------------------

  void maintain_circuits_for_identities(std::span<const std::string> identities);
  void build_available_circuits_up_to(std::string_view owner, std::size_t limit);
  std::uint64_t build_available_circuits_with_owner_limit(std::string_view owner, std::size_t limit,
                                                          bool replanning);
  std::optional<CircuitId> build_circuit_to(std::string_view source, std::string_view terminal);

  // ---- selection and leases -------------------------------------------------------------

  std::expected<route::RouteLease, CircuitError> select_or_build_target_circuit(
      const TargetRouteRequest& request, std::optional<route::RouteLease> hint);
  std::optional<route::RouteIneligibility> route_routability(const Circuit& circuit, std::string_view owner,
                                                            std::span<const std::string> attachments) const;
  std::optional<route::RouteIneligibility> route_eligibility(const Circuit& circuit, std::string_view owner,
                                                            std::string_view target,
                                                            std::span<const std::string> attachments) const;
  std::vector<RouteCandidate> route_candidates(const TargetRouteRequest& request) const;
  std::expected<std::vector<std::string>, CircuitError> target_attachment_relays(
      std::string_view target) const;
  std::expected<void, CircuitError> validate_target_circuit_hint(
      const CircuitId& id, std::span<const std::string> attachments) const;
  std::expected<route::RoutePublication, CircuitError> publish_route_lease(
      const route::RouteKey& key, route::RouteLease lease, std::optional<route::RouteChangeRequest> change);
  // A copy of the lease cached for the route, if any.
  std::optional<route::RouteLease> cached_route_lease(const route::RouteKey& key) { return route_leases_.get(key); }
  route::RouteSnapshot capture_route_snapshot(const route::RouteLease& lease) const;

  // ---- route health -------------------------------------------------------------------

  // Runs f(CircuitHealth&) on the circuit's record, creating it for a pooled circuit; false
  // (and nothing created) when the circuit is not pooled.
  template <class F>
  bool health_entry(const CircuitId& id, F&& f);
  // Runs f(const CircuitHealth&) on an existing record; false when there is none.
  template <class F>
  bool inspect_health(const CircuitId& id, F&& f) const {
    return health_.inspect(id, std::forward<F>(f));
  }
  bool exclude_target(const CircuitId& id, std::string_view target, Instant now);
  std::uint32_t target_backoff(std::string_view target) const;
  bool is_route_usable(const CircuitId& id, std::string_view owner, std::string_view target) const;
  bool has_eligible_route(std::string_view owner, std::string_view target) const;
  std::optional<Instant> next_route_health_deadline(Instant now, const health::VerificationScope& scope) const;
  void arm_route_health_deadline(std::optional<Instant> deadline);
  platform::runtime::Notified route_deadline_changed() const { return route_deadline_notify_.notified(); }
  platform::runtime::Notified reroute_applied() const { return reroute_notify_.notified(); }
  platform::runtime::Notified route_health_changed() const { return route_health_notify_.notified(); }
  IdentitySet active_terminals(Instant cutoff) const;
  std::vector<std::pair<CircuitId, std::string>> reroute_suspects_onto(const CircuitId& verified) const;
  // Notes a re-verification request unless a scheduled verification is still running.
  bool request_verification_with(const CircuitId& id, VerificationUrgency urgency);
  // The latest successful verification, which path-probe failures are judged against.
  void record_path_probe_epoch(Instant verified_at);

  void record_route_attempt(const CircuitId& id, std::string_view target, Instant started_at);
  void release_route_attempt(const CircuitId& id, std::string_view target, Instant started_at);
  void record_route_acknowledgement(const CircuitId& id, std::string_view target, Instant started_at,
                                    Instant acknowledged_at, bool rtt_sample);
  std::vector<SuspectRoute> detect_suspect_routes(Instant now);
  bool quarantine_circuit(const CircuitId& id, Instant now, std::optional<std::string_view> failed_relay);
  std::uint64_t quarantine_circuits_routed_through(std::string_view relay, std::optional<std::string_view> via);
  bool circuits_routed_through_have_relay_failures(std::string_view relay, std::string_view via) const;
  void record_inconclusive_probe(const CircuitId& id);
  void record_path_probe_failure(const CircuitId& id, Instant probe_started);
  std::uint64_t report_unreachable_next_hop(std::string_view relay, std::string_view next_hop);
  bool circuit_carries_live_traffic(const CircuitId& id, Instant now);
  std::vector<RoutableCircuit> request_route_verification(std::string_view owner,
                                                         std::span<const std::string> attachments) const;

 private:
  friend class verification::InFlightGuard;

  struct SmoothWeightingSlot {
    std::mutex lock;
    balance::SmoothWeightedRoutes routes;
  };
  struct RouteKeyHash : platform::SeededHash {
    std::size_t operator()(const route::RouteKey& key) const noexcept { return SeededHash::operator()(key); }
  };
  struct Unit {};
  using PlanningState = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

  // Storage helpers.
  std::unordered_set<CircuitId, CircuitIdHash> leased_circuits() const;
  // The circuits that end at any of the relays (each relay named once), from the index the
  // pool keeps by terminal relay; an id may have left the pool meanwhile.
  std::vector<CircuitId> circuits_ending_at(std::span<const std::string> relays) const;
  // Planning helpers.
  std::optional<NodePath> plan_path(const FlowNetwork& graph, std::string_view owner, std::string_view terminal,
                                    const IdentitySet& first_hops, const IdentitySet* excluded,
                                    const std::vector<std::vector<std::string>>& avoided) const;
  std::uint64_t minimum_edge_capacity() const;
  // Selection helpers.
  // The lease the route-lease cache held when selection read it, and why its circuit can no
  // longer carry the route, if it cannot.
  struct CachedLease {
    std::optional<route::RouteLease> lease;
    std::optional<route::RouteIneligibility> ineligibility;
  };
  // Made for these generations and not past its stability deadline (the clock is read only
  // for a lease that has one).
  bool lease_current(const route::RouteLease& lease, std::uint64_t topology, std::uint64_t quality) const;
  std::optional<route::RouteIneligibility> pooled_eligibility(const CircuitId& id, const TargetRouteRequest& request) const;
  // Keep-or-switch of a valid cached lease, or fresh ranking; runs under the route's
  // balancing mutex.
  std::expected<route::RoutePublication, CircuitError> select_locked(
      const TargetRouteRequest& request, const route::RouteKey& key, balance::SmoothWeightedRoutes& balance,
      CachedLease cached, std::uint64_t topology, std::uint64_t quality, Instant now);
  CircuitError no_route_failure(const TargetRouteRequest& request);
  // Health helpers.
  void back_off_target(std::string_view target, Instant now);
  struct RouteAlternatives;
  struct SuspicionPass;
  bool resolve_suspect_route(const SuspectRoute& suspect, Instant now, SuspicionPass& pass);
  // The circuits eligible for the route (the suspect among them), as resolutions weigh them;
  // false when the target's attachment relays cannot be read.
  bool gather_alternatives(std::string_view owner, std::string_view target, Instant now,
                           RouteAlternatives& into) const;
  void wake_after_quarantine() const;
  void wake_if_before_armed(Instant deadline);
  Duration inconclusive_probe_gap(const health::CircuitHealth& record) const;

  const platform::Clock& clock_;
  std::shared_ptr<const config::NetworkConfig> config_;
  std::expected<std::shared_ptr<const pow::CommandPowPolicy>, pow::CommandPowPolicyError> command_pow_policy_;
  std::shared_ptr<const bandwidth::BandwidthManager> bandwidth_manager_;

  std::atomic<std::uint64_t> topology_generation_{0};
  std::atomic<std::uint64_t> quality_generation_{0};
  std::atomic<std::uint64_t> attachment_counter_{0};
  std::atomic<std::uint64_t> maintenance_tick_{0};
  std::atomic<std::size_t> min_hops_{1};
  std::atomic<std::size_t> max_hops_{3};
  std::atomic<std::size_t> effective_capacity_;

  mutable std::shared_mutex relay_graph_lock_;
  FlowNetwork relay_graph_;

  std::mutex insertion_lock_;
  platform::ConcurrentMap<CircuitId, Circuit, CircuitIdHash> circuits_;
  std::atomic<std::size_t> pooled_circuits_{0};  // raised after an insertion, lowered at the removal
  // terminal relay -> the pooled circuits that end there (entered before the pool, left after)
  platform::ConcurrentMap<std::string, std::vector<CircuitId>, platform::SeededHash, std::equal_to<>>
      circuits_by_terminal_;
  platform::ConcurrentMap<CircuitId, std::uint64_t, CircuitIdHash> verification_attempt_revisions_;
  platform::ConcurrentMap<CircuitId, bool, CircuitIdHash> verifying_circuits_;
  platform::ConcurrentMap<CircuitId, std::shared_ptr<session_route::ActiveHopSessionSet>, CircuitIdHash>
      hop_session_sets_;
  std::mutex hop_session_slots_lock_;
  session_slots::HopSessionSlots hop_session_slots_;

  identity_difficulty::RelayDifficulties relay_difficulties_;
  MiningRates mining_rates_;

  platform::BoundedCache<route::RouteKey, std::shared_ptr<SmoothWeightingSlot>, RouteKeyHash> smooth_weighting_;
  platform::BoundedCache<route::RouteKey, route::RouteLease, RouteKeyHash> route_leases_;
  platform::BoundedCache<route::RouteKey, Unit, RouteKeyHash> unreachable_next_hops_;

  platform::ConcurrentMap<CircuitId, health::CircuitHealth, CircuitIdHash> health_;
  platform::ConcurrentMap<std::string, health::TargetBackoff, platform::SeededHash, std::equal_to<>> target_backoffs_;
  std::atomic<std::uint64_t> backoff_count_{0};
  std::mutex route_health_deadline_lock_;
  std::optional<Instant> route_health_deadline_;
  std::mutex path_probe_epoch_lock_;
  std::optional<Instant> path_probe_epoch_;

  platform::runtime::Notify route_deadline_notify_;
  platform::runtime::Notify reroute_notify_;
  platform::runtime::Notify route_health_notify_;
  platform::runtime::Notify state_changed_;
  platform::runtime::Semaphore verification_permits_;
  verification::PendingVerifications pending_verifications_;
  std::mutex verification_tasks_lock_;
  platform::runtime::JoinSet<void> verification_tasks_;

  std::mutex planning_state_lock_;
  PlanningState planning_state_;
};

template <class F>
bool CircuitManager::health_entry(const CircuitId& id, F&& f) {
  return circuits_.inspect(id, [&](const Circuit&) {
    health_.compute(id, [&](std::optional<health::CircuitHealth>& record) {
      if (!record) record.emplace();
      std::invoke(f, *record);
    });
  });
}

}  // namespace relay_lib::circuit
