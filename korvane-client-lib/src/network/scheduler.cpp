// The engine's one background scheduler: relay replenishment, circuit pool upkeep,
// suspect routes, verification and pings, stale acknowledgements, pending-message
// retries, stale peers, readiness and a few status lines, run in that order on a timer
// and after wake-ups, with topology changes debounced to one run per second. Holds the
// engine weakly.

#include "network/scheduler.hpp"

#include <set>

#include "network/engine_internals.hpp"
#include "network/format_line.hpp"
#include "platform/log.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network::scheduler {

namespace rt = platform::runtime;

namespace scheduler_detail {

// Least time between the start of one full run and a next one caused by a topology or route-health
// change, a due replenishment or a due pending message. Timer ticks and explicit maintenance
// wake-ups are not held back by it.
inline constexpr platform::Duration DEBOUNCE = std::chrono::seconds(1);
// Least time between the starts of two route-health steps, so that a deadline already in the past
// cannot make the loop spin.
inline constexpr platform::Duration ROUTE_HEALTH_SPACING = std::chrono::milliseconds(50);
// Below this many active circuits the discovery status line is due; it is also the denominator
// shown in that line.
inline constexpr std::size_t DISCOVERY_CIRCUITS = 3;
inline constexpr std::uint64_t DISCOVERY_EVERY = 10;

// An awaitable that suspends and never arranges a resume. The waiting coroutine ends only by being
// destroyed, as happens when another branch of the select wins.
struct Never {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const noexcept {}
};

// Turns an optional deadline into a select branch: with no deadline the branch never completes,
// and the dereference below is not reached.
rt::Task<void> sleep_until_set(std::optional<platform::Instant> deadline) {
  if (!deadline) co_await Never{};
  co_await rt::sleep_until(*deadline);
}

platform::Instant later(platform::Instant a, platform::Instant b) { return a < b ? b : a; }

// Rounds down and clamps at zero: 59.9 s gives 59, and a negative duration gives 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t whole_seconds(platform::Duration duration) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(duration).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A configured period of zero or less becomes one second, so the interval always has a positive
// period.
rt::Interval steady_interval(platform::Duration period) {
  return rt::interval(period > platform::Duration::zero() ? period : std::chrono::seconds(1));
}

}  // namespace scheduler_detail

MaintenanceState::MaintenanceState(const NetworkConfig& config)
    : started_at(rt::now()),
      tick(scheduler_detail::steady_interval(std::chrono::seconds(config.routing.maintenance_interval_seconds))),
      base_interval(config.routing.maintenance_interval_seconds),
      first_ping_delay(config.routing.first_ping_delay_seconds),
      relay_ping_interval(config.routing.relay_ping_interval_seconds) {}

// Each pass locks the engine, gathers the deadlines, builds the waits, lets the engine go and
// sleeps until one wait completes. Deadlines are recomputed on every pass, so a handler only has
// to change state and fall back to the top. The circuit manager is held strongly throughout, which
// keeps its wait sources valid while the engine is not held. The loop ends on shutdown or when the
// engine can no longer be locked.
rt::Task<void> maintenance_loop(std::weak_ptr<NetworkEngine> weak, std::shared_ptr<const NetworkConfig> config) {
  using scheduler_detail::later;
  using scheduler_detail::sleep_until_set;
  std::shared_ptr<CircuitManager> circuits;
  std::optional<rt::watch::Receiver<bool>> shutdown_receiver;
  {
    auto engine = weak.lock();
    if (!engine) co_return;
    circuits = engine->circuit_manager();
    shutdown_receiver.emplace(engine->subscribe_shutdown());
  }
  rt::watch::Receiver<bool>& shutdown = *shutdown_receiver;
  MaintenanceState state(*config);

  for (;;) {
    const platform::Instant now = rt::now();
    // Earliest moment for a debounced full run. With the last run at 20.0 s and a pending message
    // due at 20.4 s, the loop wakes for it at 21.0 s; before the first run there is no delay.
    const platform::Instant not_before = state.last_run ? *state.last_run + scheduler_detail::DEBOUNCE : now;
    std::optional<platform::Instant> route_health_deadline;
    std::optional<platform::Instant> pending_deadline;
    const rt::Notify* maintenance_wakeup = nullptr;
    const rt::Notify* topology_changed = nullptr;
    std::shared_ptr<NetworkEngine> engine = weak.lock();
    if (engine) {
      // Route health is judged for the registered identities and the currently connected relays
      // only, so both sets are rebuilt on each pass. The resulting deadline is also handed back to
      // the circuit manager before the loop goes to sleep on it.
      relay_lib::routing::flow_net::IdentitySet owners;
      for (const auto& [identity, key] : engine->identity_keys()) owners.insert(identity);
      relay_lib::routing::flow_net::IdentitySet relays;
      for (const std::string& relay : engine->connected_relay_identities()) relays.insert(relay);
      const relay_lib::circuit::health::VerificationScope scope{owners, relays};
      route_health_deadline = circuits->next_route_health_deadline(now, scope);
      circuits->arm_route_health_deadline(route_health_deadline);
      pending_deadline = engine->next_pending_deadline();
      maintenance_wakeup = &engine->maintenance_wakeup();
      topology_changed = &engine->topology_changed();
    }
    // Checked before waiting, so a shutdown signalled during the previous pass's work ends the
    // loop here. Both returns come before the notifier pointers are used, which are null when the
    // engine is gone.
    if (shutdown.borrow_and_update()) co_return;
    if (!engine) co_return;  // nothing is left to maintain

    std::optional<platform::Instant> route_health_at;
    if (route_health_deadline) {
      // A deadline at 10.00 s after a step at 9.98 s is moved to 10.03 s; one at 10.50 s stays
      // where it is.
      route_health_at = later(*route_health_deadline,
                              state.last_route_health ? *state.last_route_health + scheduler_detail::ROUTE_HEALTH_SPACING
                                                      : now);
    }
    const std::optional<platform::Instant> replenish_at =
        state.next_replenish ? std::optional(later(not_before, *state.next_replenish)) : std::nullopt;
    const std::optional<platform::Instant> pending_at =
        pending_deadline ? std::optional(later(not_before, *pending_deadline)) : std::nullopt;

    // The waits share the notifiers' state, so the engine is held only weakly while waiting.
    auto maintenance_woken = maintenance_wakeup->notified();
    auto topology_woken = topology_changed->notified();
    auto deferred = sleep_until_set(state.deferred_run);
    auto route_health_sleep = sleep_until_set(route_health_at);
    auto replenish_sleep = sleep_until_set(replenish_at);
    auto pending_sleep = sleep_until_set(pending_at);
    auto ticked = state.tick.tick();
    engine.reset();
    // The switch below goes by argument position: 0 shutdown, 1 tick, 2 maintenance wake-up, 3
    // topology, 4 route health, 5 route deadline, 6 reroute, 7 route-health sleep, 8 deferred run,
    // 9 replenishment, 10 pending message. Adding or moving a wait means renumbering the cases.
    auto woken = co_await rt::select(shutdown.changed(), std::move(ticked), std::move(maintenance_woken),
                                     std::move(topology_woken), circuits->route_health_changed(),
                                     circuits->route_deadline_changed(), circuits->reroute_applied(),
                                     std::move(route_health_sleep), std::move(deferred), std::move(replenish_sleep),
                                     std::move(pending_sleep));
    bool full_run = false;
    switch (woken.index()) {
      case 0: co_return;
      case 1:
      case 8:
      case 9:
      case 10: full_run = true; break;
      case 2:
        // An explicit wake-up forgets the replenishment times, so the run that follows at once
        // passes replenish_connections no earlier attempt to hold it back.
        state.last_replenish.reset();
        state.next_replenish.reset();
        full_run = true;
        break;
      case 3:
      case 4:
        if (woken.index() == 4) state.route_health_changed = true;
        // Changes within a second of the last run are merged into one deferred run. With a run at
        // 10.0 s, changes at 10.3 s and 10.7 s both lead to a single run at 11.0 s; a change at
        // 11.2 s would run immediately.
        if (state.last_run && rt::now() - *state.last_run < scheduler_detail::DEBOUNCE) {
          if (!state.deferred_run) state.deferred_run = *state.last_run + scheduler_detail::DEBOUNCE;
        } else {
          full_run = true;
        }
        break;
      // Nothing to do but loop: the next pass reads the changed deadline and arms its sleep with
      // it.
      case 5: break;
      // An applied reroute gets its retries right away without a full run. Stale acknowledgements
      // are settled and rerouted messages expedited first, so that the retry pass sees both
      // results. Since last_run is untouched, this does not delay the next full run.
      case 6: {
        auto strong = weak.lock();
        if (!strong) co_return;
        strong->settle_stale_pending_acks();
        strong->expedite_rerouted_pending_retries();
        auto retrying = NetworkEngine::retry_pending_messages(std::move(strong));
        co_await std::move(retrying);
        break;
      }
      case 7: {
        auto strong = weak.lock();
        if (!strong) co_return;
        // Stamped before the step, so the spacing counts from start to start.
        state.last_route_health = rt::now();
        strong->run_route_health_step(state.first_ping_delay);
        break;
      }
      default: break;
    }
    if (!full_run) continue;
    auto strong = weak.lock();
    if (!strong) co_return;
    auto running = run_maintenance(std::move(strong), state);
    co_await std::move(running);
  }
}

// One full run. The shared pointer parameter keeps the engine alive across the await inside. The
// order matters: connections come before the circuits built on them, and expediting and settling
// come before the retries that depend on them.
rt::Task<void> run_maintenance(std::shared_ptr<NetworkEngine> shared, MaintenanceState& state) {
  NetworkEngine& engine = *shared;
  ++state.runs;
  const platform::Instant now = rt::now();
  // Set at the start, so the debounce second includes the time the run itself takes. Clearing the
  // deferred run lets a run from any cause absorb the one that was waiting.
  state.last_run = now;
  state.deferred_run.reset();

  // Without identities there is nothing to connect for; the empty time disables the replenishment
  // wait until a later run sets it again.
  if (engine.identity_keys().empty()) {
    state.next_replenish.reset();
  } else {
    state.next_replenish = NetworkEngine::replenish_connections(shared, state.last_replenish);
  }
  const auto identities = engine.identity_keys();
  engine.maintain_circuit_pool(identities);
  engine.report_suspect_routes();
  // Set by the loop when route health changed, possibly during the debounce second, and used up
  // here once. The expedited messages are then picked up by the retry pass further down in this
  // run.
  if (state.route_health_changed) {
    state.route_health_changed = false;
    engine.expedite_rerouted_pending_retries();
  }
  // The first ping waits for first_ping_delay since the state was created; later ones follow
  // relay_ping_interval, where 0 turns repeats off. Ages are in whole seconds, so with an interval
  // of 60 a run at 59.9 s does not ping yet.
  bool ping = false;
  if (!state.last_ping) {
    ping = scheduler_detail::whole_seconds(now - state.started_at) >= state.first_ping_delay;
  } else {
    ping = state.relay_ping_interval != 0 &&
           scheduler_detail::whole_seconds(now - *state.last_ping) >= state.relay_ping_interval;
  }
  // Verification runs for each identity on each full run; the flag only adds the ping.
  for (const auto& [identity, key] : identities) {
    engine.verify_circuits_for_identity(identity, std::chrono::seconds(state.first_ping_delay), *key, ping);
  }
  if (ping) {
    state.last_ping = now;
    engine.report_circuit_maintenance();
  }
  engine.settle_stale_pending_acks();
  {
    auto retrying = NetworkEngine::retry_pending_messages(shared);
    co_await std::move(retrying);
  }
  engine.expire_stale_peers();

  const std::size_t relays = engine.connected_relay_count();
  const std::size_t circuits = engine.circuit_manager()->get_active_circuits().size();
  // Logged on each tenth run at most, and only while circuits or relays are short, so a long
  // outage does not fill the log.
  if ((circuits < scheduler_detail::DISCOVERY_CIRCUITS || relays < engine.settings().target_relays) &&
      state.runs % scheduler_detail::DISCOVERY_EVERY == 0) {
    engine.notify_log(format_line("[{}] Discovery State: Relays={}, Circuits={}/{}", engine.instance_tag(), relays,
                                  circuits, scheduler_detail::DISCOVERY_CIRCUITS));
  }
  check_readiness(engine, state);

  // Steady means at least one relay and one circuit. The interval is replaced only when that
  // changes, because assigning a new one on each run would discard the running timer.
  const bool steady = relays > 0 && circuits > 0;
  if (steady != state.steady) {
    state.steady = steady;
    state.tick = scheduler_detail::steady_interval(steady ? engine.settings().maintenance_interval
                                                          : std::chrono::seconds(state.base_interval));
  }
}

// Announces readiness once per transition. state.ready holds the identities already announced;
// whatever takes an identity out of it makes a later recovery announce it again.
void check_readiness(NetworkEngine& engine, MaintenanceState& state) {
  std::set<std::string, std::less<>> registered;
  for (const auto& [identity, key] : engine.identity_keys()) registered.insert(identity);
  std::erase_if(state.ready, [&](const std::string& identity) { return !registered.contains(identity); });
  // With no relay connected nobody is ready, so the whole set is cleared and each identity is
  // announced afresh after reconnecting.
  if (engine.connected_relay_count() == 0) {
    state.ready.clear();
    return;
  }
  for (const std::string& identity : registered) {
    // An identity needs both its announcement completed and an authenticated circuit of its own;
    // losing either withdraws it silently, without an event.
    if (EngineInternals::pending_announcements(engine).contains(identity) ||
        !engine.circuit_manager()->has_authenticated_circuit_for(identity)) {
      state.ready.erase(identity);
      continue;
    }
    // A failed insert means the identity was already announced, so its listeners hear nothing new.
    if (!state.ready.insert(identity).second) continue;
    engine.notify_identity(identity, [](events::IdentityEvents& events) {
      events.status(events::engine_status::Ready{});
      events.ready();
    });
  }
}

}  // namespace korvane_client_lib::network::scheduler

namespace korvane_client_lib::network {

// The loop's parameter is a weak pointer, so the detached task does not keep the engine alive;
// only the configuration is shared with it.
void NetworkEngine::start_maintenance(const std::shared_ptr<NetworkEngine>& engine) {
  auto loop = engine->runtime_.spawn(scheduler::maintenance_loop(engine, engine->network_));
  std::move(loop).detach();
}

// The light counterpart of a full run, for a due route-health deadline: it reports suspects,
// re-verifies without pinging and settles acknowledgements, but leaves the pool, connections and
// retries alone.
void NetworkEngine::run_route_health_step(std::uint64_t first_ping_delay) {
  report_suspect_routes();
  for (const auto& [identity, key] : identity_keys()) {
    verify_circuits_for_identity(identity, std::chrono::seconds(first_ping_delay), *key, false);
  }
  settle_stale_pending_acks();
}

// Lets the circuit manager maintain the pool for the given owners, then removes circuits whose
// first relay has no transport.
void NetworkEngine::maintain_circuit_pool(
    const std::vector<std::pair<std::string, std::shared_ptr<const relay_lib::crypto::SigningKey>>>& identities) {
  std::vector<std::string> owners;
  for (const auto& [identity, key] : identities) owners.push_back(identity);
  circuits_->maintain_circuits_for_identities(owners);
  const TransportMap transports = relay_transport_by_pubkey();
  // Lost relays are gathered in a set before anything is removed, so the circuit list is not
  // changed while it is walked, and three circuits through one lost relay lead to one removal
  // call.
  std::set<std::string, std::less<>> lost;
  for (const auto& circuit : circuits_->get_active_circuits()) {
    if (circuit.path.size() < 2) continue;
    if (!transports.contains(circuit.path[1].id)) lost.insert(circuit.path[1].id);
  }
  std::size_t removed = 0;
  for (const std::string& relay : lost) removed += circuits_->remove_circuits_with_first_hop(relay);
  if (removed != 0) {
    notify_log(format_line("[{}] Removed {} circuit(s) without a live first-hop relay", instance_tag_, removed));
  }
}

void NetworkEngine::report_suspect_routes() {
  for (const auto& suspect : circuits_->detect_suspect_routes(circuits_->clock().now())) {
    notify_log(format_line("[{}] ROUTE SUSPECT: circuit {} to {} exceeded its acknowledgement timeout; {}",
                           instance_tag_, identity_preview(suspect.circuit_id.view()), identity_preview(suspect.target),
                           suspect.excluded ? "rerouting to a verified alternative until it re-verifies"
                                            : "no verified alternative; keeping the route and re-verifying it"));
  }
}

void NetworkEngine::report_circuit_maintenance() {
  const std::size_t active = circuits_->get_active_circuits().size();
  // Reading and zeroing in one atomic step means a failure counted concurrently lands in this
  // report or the next, never in neither. The listener counters below are only read, so they keep
  // their running totals.
  const std::uint64_t failed = failed_verifications_->exchange(0);
  notify_log(format_line("[{}] Maintenance: {} active authenticated circuits, {} failed verification(s) since last report",
                         instance_tag_, active, failed));
  const auto& counters = dispatcher_.counters();
  const std::uint64_t dropped = counters.dropped.load();
  const std::uint64_t failed_callbacks = counters.failed.load();
  if (dropped != 0 || failed_callbacks != 0) {
    notify_log(format_line("[{}] Listener callbacks dropped={} failed={}", instance_tag_, dropped, failed_callbacks));
  }
  notify_status(events::engine_status::Maintenance{active});
}

void NetworkEngine::expire_stale_peers() {
  const platform::Instant now = platform::runtime::now();
  // The predicate says which peers to keep. Ages are rounded down, so a peer is still kept during
  // the whole second in which it reaches the limit.
  const std::size_t removed = peer_sightings_->retain([&](const std::string&, const platform::Instant& seen) {
    return scheduler::scheduler_detail::whole_seconds(now - seen) <= STALE_PEER_SECONDS;
  });
  if (removed != 0) {
    notify_log(format_line("[{}] Expired {} stale peers (>{}d unseen)", instance_tag_, removed, STALE_PEER_DAYS));
  }
}

// Passes the session attempts' own next deadline to the pending store, so the loop gets a single
// instant to sleep on; an empty result disables that wait.
std::optional<platform::Instant> NetworkEngine::next_pending_deadline() const {
  return pending_->next_deadline(peer_session_state_.attempts.next_deadline());
}

void NetworkEngine::expedite_rerouted_pending_retries() { (void)pending_->expedite_rerouted_retries(); }

}  // namespace korvane_client_lib::network
