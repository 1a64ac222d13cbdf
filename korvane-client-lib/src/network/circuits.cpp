// Which circuits are probed and when: due circuits on each maintenance run, the whole pool
// on pinging runs (100 ms apart, circuits carrying live traffic left alone), and due
// circuits on demand for a waiting sender, at most once per identity per 100 ms. The
// circuit manager records the outcomes; the engine only counts failures.

#include "network/format_line.hpp"

#include "korvane_client_lib/network/engine.hpp"
#include "platform/log.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network {

namespace rt = platform::runtime;
using relay_lib::circuit::CircuitId;
using relay_lib::circuit::session_verification::VerificationProbe;
using relay_lib::circuit::session_verification::VerificationTransport;

namespace circuits_detail {

inline constexpr platform::Duration PING_STAGGER = std::chrono::milliseconds(100);

struct PingEntry {
  CircuitId circuit;
  VerificationTransport transport;
};

using ProbeOutcome =
    std::optional<std::expected<relay_lib::circuit::session_verification::VerificationTimings,
                                relay_lib::circuit::CircuitError>>;

// Counts a probe whose task did not complete and one that returned an error. An empty outcome,
// where probe_with_slot gave no result, is not a failure.
void count_probe(const std::expected<ProbeOutcome, rt::JoinError>& joined, std::atomic<std::uint64_t>& failures) {
  if (!joined || (*joined && !**joined)) failures.fetch_add(1);
}

// The arguments are taken by value because the spawned coroutine outlives the loop pass that
// creates it; references to that pass's locals would dangle.
rt::Task<ProbeOutcome> probe(std::shared_ptr<CircuitManager> circuits, VerificationProbe probe, std::string owner) {
  co_return co_await circuits->probe_with_slot(std::move(probe), std::move(owner));
}

// Starts are one tick apart, but the probes run side by side in the set, so a slow circuit does
// not hold back the next start. Thirty entries spread their starts over about three seconds.
rt::Task<void> staggered_pings(std::shared_ptr<CircuitManager> circuits,
                               std::shared_ptr<std::atomic<std::uint64_t>> failures,
                               relay_lib::crypto::SigningKey signing_key, std::string owner,
                               std::vector<PingEntry> entries, platform::Duration limit) {
  rt::JoinSet<ProbeOutcome> probes;
  rt::Interval ticks = rt::interval(PING_STAGGER);
  for (PingEntry& entry : entries) {
    co_await ticks.tick();
    VerificationProbe job{entry.circuit, std::move(entry.transport), limit, signing_key, false};
    // Finished probes are collected between starts, so failures are counted as they arrive and
    // results do not pile up until the end.
    probes.spawn(probe(circuits, std::move(job), owner));
    while (auto joined = probes.try_join_next()) count_probe(*joined, *failures);
  }
  // Waits for the probes still running after the last start, whose failures would otherwise go
  // uncounted.
  while (!probes.empty()) {
    auto joined = co_await probes.join_next();
    if (joined) count_probe(*joined, *failures);
  }
}

rt::Task<void> verification_job(std::shared_ptr<CircuitManager> circuits,
                                std::shared_ptr<std::atomic<std::uint64_t>> failures, VerificationProbe job,
                                std::string owner) {
  auto outcome = co_await circuits->probe_with_slot(std::move(job), std::move(owner));
  // The probe is awaited directly, so there is no join error to consider here; the rest of the
  // rule matches count_probe.
  if (outcome && !*outcome) failures->fetch_add(1);
}

}  // namespace circuits_detail

// The transport map is built once and handed down, so the whole run works from one view of the
// relays. minimum_age has no effect on a pinging run.
void NetworkEngine::verify_circuits_for_identity(std::string_view identity, platform::Duration minimum_age,
                                                 const relay_lib::crypto::SigningKey& signing_key, bool ping) {
  const TransportMap transports = relay_transport_by_pubkey();
  if (ping) {
    ping_all_circuits(identity, signing_key, transports);
  } else {
    verify_due_circuits(identity, signing_key, transports, minimum_age);
  }
}

void NetworkEngine::ping_all_circuits(std::string_view identity, const relay_lib::crypto::SigningKey& signing_key,
                                      const TransportMap& transports) {
  const platform::Duration limit = circuits_->verification_timeout();
  // One instant serves the whole loop, so the deferral of each circuit is judged against the same
  // time.
  const platform::Instant now = circuits_->clock().now();
  std::vector<circuits_detail::PingEntry> entries;
  std::uint64_t undisturbed = 0;
  for (const auto& [circuit, listed_path] : circuits_->circuits_needing_ping()) {
    auto path = circuits_->get_circuit(circuit);
    // The path is looked up afresh, as the circuit may have gone since it was listed. Index 0 must
    // be this identity and index 1 is the first hop, whose key selects the transport, hence the
    // minimum of two.
    if (!path || path->size() < 2 || (*path)[0].id != identity) continue;
    if (circuits_->circuit_ping_deferred(circuit, now)) {
      ++undisturbed;
      continue;
    }
    auto transport = transports.find((*path)[1].id);
    if (transport == transports.end()) continue;
    entries.push_back(circuits_detail::PingEntry{circuit, transport->second});
  }
  // Must be read before entries is moved into the task, since the log line below needs the count.
  const std::size_t staggered = entries.size();
  // The task gets shared pointers and its own copies of the key and owner, so it depends on
  // neither the caller's string view nor its key reference.
  circuits_->spawn_verification_task(circuits_detail::staggered_pings(
      circuits_, failed_verifications_, signing_key, std::string(identity), std::move(entries), limit));
  notify_log(format_line("[{}] PING verification: {} circuit(s) staggered, {} carrying live traffic left undisturbed",
                         instance_tag_, staggered, undisturbed));
}

void NetworkEngine::verify_due_circuits(std::string_view identity, const relay_lib::crypto::SigningKey& signing_key,
                                        const TransportMap& transports, platform::Duration minimum_age) {
  const relay_lib::routing::flow_net::IdentitySet owners{std::string(identity)};
  relay_lib::routing::flow_net::IdentitySet relays;
  for (const auto& [relay, transport] : transports) relays.insert(relay);
  // Limits the search to circuits owned by this identity and to relays that have a transport now.
  const relay_lib::circuit::health::VerificationScope scope{owners, relays};
  auto due = circuits_->circuits_due_for_verification(scope, minimum_age, circuits_->clock().now());
  if (due.empty()) return;
  notify_log(format_line("[{}] Verifying {} circuit(s) awaiting authentication or re-test", instance_tag_, due.size()));
  for (auto& entry : due) {
    auto transport = transports.find(entry.relay);
    // The relays in the scope come from this same map, so a miss is not expected; the check keeps
    // end() from being dereferenced.
    if (transport == transports.end()) continue;
    // Each due circuit brings its own timeout, where a pinging run applies one limit to all of
    // them.
    VerificationProbe job{entry.circuit_id, transport->second, entry.timeout, signing_key, false};
    // Each circuit gets its own task straight away, without the stagger of a pinging run.
    circuits_->spawn_verification_task(
        circuits_detail::verification_job(circuits_, failed_verifications_, std::move(job), std::move(entry.owner)));
  }
}

// True means that a check was made for the identity, even when no circuit turned out to be due.
// False means the identity has no slot or is still throttled; an unknown identity leaves no
// throttle entry behind.
bool NetworkEngine::verify_on_demand(std::string_view identity) {
  auto slot = identity_slot(identity);
  if (!slot) return false;
  std::string key(identity);
  if (verification_throttle_.contains(key)) return false;
  verification_throttle_.insert(key, std::monostate{});
  verify_due_circuits(identity, *slot->signing_key, relay_transport_by_pubkey(), platform::Duration::zero());
  return true;
}

}  // namespace korvane_client_lib::network
