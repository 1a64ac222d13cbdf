// Which relay addresses the engine tries and when: per-address back-off, the shuffled
// candidate list, the replenishment step of the maintenance loop (every 5 s with no relay,
// every 60 s below the target) and the check of every relay path after a network change.

#include <algorithm>

#include "korvane_client_lib/network/engine.hpp"
#include "network/format_line.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network {

namespace rt = platform::runtime;
using backoff::RelayFailureKind;

namespace replenish_detail {

inline constexpr platform::Duration EMPTY_POOL_INTERVAL = std::chrono::seconds(5);
inline constexpr platform::Duration PARTIAL_POOL_INTERVAL = std::chrono::seconds(60);
// Limit for one probe; the probes of a round run side by side, so it roughly bounds the whole
// round too.
inline constexpr platform::Duration LIVENESS_PROBE_LIMIT = std::chrono::seconds(3);

// Holds the engine by shared_ptr value, which keeps it alive across the await.
rt::Task<void> replenish_relay(std::shared_ptr<NetworkEngine> engine, std::string relay) {
  engine->notify_log(format_line("Connecting to relay: {}...", relay));
  const bool connected = co_await NetworkEngine::connect_to(engine, relay);
  if (!connected) engine->notify_log(format_line("Connection to {} failed or backed off", relay));
}

// The client travels with its outcome so that on_network_available can name the relay and close
// its transport.
struct ProbeResult {
  client::RelayClient client;
  std::expected<void, std::string> outcome;
};

rt::Task<ProbeResult> liveness_probe(client::RelayClient client) {
  auto confirming = client.confirm_path_liveness();
  auto confirmed = co_await rt::timeout(LIVENESS_PROBE_LIMIT, std::move(confirming));
  if (!confirmed) co_return ProbeResult{std::move(client), std::unexpected(std::string("relay path liveness probe timed out"))};
  if (!*confirmed) co_return ProbeResult{std::move(client), std::unexpected((*confirmed).error().text())};
  co_return ProbeResult{std::move(client), {}};
}

}  // namespace replenish_detail

// Nullopt means replenishment may try the relay now, either because it has no entry or because the
// entry reports nothing remaining.
std::optional<platform::Duration> NetworkEngine::backoff_remaining(std::string_view relay) const {
  const bool configured = std::find(settings_.relays.begin(), settings_.relays.end(), relay) != settings_.relays.end();
  std::optional<platform::Duration> remaining;
  backoff_table_->inspect(relay, [&](const backoff::RelayBackoff& entry) {
    remaining = entry.remaining(settings_.backoff, configured, rt::now());
  });
  return remaining;
}

// The first failure creates the entry. The count is read in the same callback that records the
// failure, so the returned number includes it.
std::uint32_t NetworkEngine::record_relay_failure(std::string_view relay, RelayFailureKind kind) {
  return backoff_table_->compute(std::string(relay), [&](std::optional<backoff::RelayBackoff>& entry) {
    if (!entry) entry.emplace();
    entry->record(kind, rt::now());
    return entry->failures;
  });
}

// Drops whole entries, failure count included, when their kind is Path; entries of other kinds
// keep their wait.
void NetworkEngine::reset_path_failure_backoff() {
  backoff_table_->retain(
      [](const std::string&, const backoff::RelayBackoff& entry) { return entry.kind != RelayFailureKind::Path; });
}

void NetworkEngine::report_connect_failure(std::string_view relay, std::string_view error, RelayFailureKind kind) {
  const std::uint32_t failures = record_relay_failure(relay, kind);
  notify_log(format_line("Failed to connect {} ({} failure #{}): {}", relay, backoff::to_string(kind), failures, error));
  if (connected_relay_snapshot().empty()) {
    notify_status(events::engine_status::ConnectFailed{std::string(relay), std::string(error)});
  }
}

// Configured relays come first, then known ones, and the first copy of a duplicate is kept: A, B
// plus B, C gives A, B, C. The shuffle then discards that order, so a caller that takes relays
// from the front gets a random choice.
std::vector<std::string> NetworkEngine::build_relay_candidates() const {
  std::vector<std::string> candidates = settings_.relays;
  known_relays_.for_each([&](const std::string& relay, const std::monostate&) { candidates.push_back(relay); });
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  for (std::string& relay : candidates) {
    if (seen.insert(relay).second) unique.push_back(std::move(relay));
  }
  // Fisher-Yates with the system's randomness: no address is preferred.
  for (std::size_t i = unique.size(); i > 1; --i) std::swap(unique[i - 1], unique[platform::random_below(i)]);
  return unique;
}

// Returns when it next wants to run, or nullopt when the registry is empty or the target is met.
// The caller keeps last_run between calls; it is updated just when a pass goes ahead, even if that
// pass finds no relay to try.
std::optional<platform::Instant> NetworkEngine::replenish_connections(const std::shared_ptr<NetworkEngine>& engine,
                                                                      std::optional<platform::Instant>& last_run) {
  if (engine->registry_.empty()) return std::nullopt;
  const std::size_t connected = engine->connected_relay_count();
  const std::size_t target = engine->settings_.target_relays;
  if (connected >= target) return std::nullopt;
  const platform::Duration interval =
      connected == 0 ? replenish_detail::EMPTY_POOL_INTERVAL : replenish_detail::PARTIAL_POOL_INTERVAL;
  const platform::Instant now = rt::now();
  // With no relay connected and a last run at 100 s, a call at 103 s returns 105 s. The interval
  // is chosen afresh on each call, so losing the last relay 10 s after a run lets the next call go
  // ahead at once instead of waiting out the 60 s.
  if (last_run && std::chrono::floor<std::chrono::seconds>(now - *last_run) < interval) return *last_run + interval;
  last_run = now;

  const std::size_t connected_now = engine->connected_relay_count();
  // The count is read again and may have reached or passed the target since; the test keeps the
  // unsigned subtraction from wrapping. Target 3 with 1 connected needs 2.
  const std::size_t need = target > connected_now ? target - connected_now : 0;
  std::vector<std::string> kept;
  for (std::string& relay : engine->build_relay_candidates()) {
    if (kept.size() >= need) break;
    auto existing = engine->relay_connections_->get(relay);
    // A relay whose entry has a dead transport stays eligible. Those connected, being connected or
    // backing off are passed over without using up a slot.
    if (existing && existing->client.transport()->is_connected()) continue;
    if (engine->connecting_.contains(relay)) continue;
    if (engine->backoff_remaining(relay)) continue;
    kept.push_back(std::move(relay));
  }
  if (!kept.empty()) {
    engine->notify_log(format_line("[{}] Relays: {}/{}. Connecting {} available relay(s)", engine->instance_tag_,
                                   connected, target, kept.size()));
    // The attempts run as tracked tasks and aren't awaited, so this pass returns before their
    // results are known.
    for (std::string& relay : kept) engine->spawn_tracked(replenish_detail::replenish_relay(engine, std::move(relay)));
  }
  return now + interval;
}

// Two addresses that lead to the same identity count once, and a connection whose identity is
// unset or empty is left out.
std::set<std::string, std::less<>> NetworkEngine::connected_relay_identities() const {
  std::set<std::string, std::less<>> keys;
  relay_connections_->for_each([&](const std::string&, const RelayConnection& connection) {
    if (!connection.client.transport()->is_connected()) return;
    auto key = connection.client.relay_identity()->get();
    if (key && !key->empty()) keys.insert(std::move(*key));
  });
  return keys;
}

void NetworkEngine::underlay_changed(const std::shared_ptr<NetworkEngine>& engine) {
  engine->reset_path_failure_backoff();
  engine->maintenance_wakeup_.notify_one();
  // The flag admits one probe round at a time, and on_network_available clears it. A change during
  // a round still resets path back-off and wakes maintenance, as both happen above.
  if (engine->liveness_probe_.exchange(true)) return;
  std::vector<client::RelayClient> clients;
  for (RelayConnection& connection : engine->unique_connections(false)) clients.push_back(std::move(connection.client));
  engine->spawn_tracked(on_network_available(engine, std::move(clients)));
}

rt::Task<void> NetworkEngine::on_network_available(std::shared_ptr<NetworkEngine> engine,
                                                   std::vector<client::RelayClient> clients) {
  rt::JoinSet<replenish_detail::ProbeResult> probes;
  for (client::RelayClient& client : clients) probes.spawn(replenish_detail::liveness_probe(std::move(client)));
  clients.clear();
  while (!probes.empty()) {
    auto joined = co_await probes.join_next();
    // A probe task that itself failed gives no verdict on the path, so no transport is closed for
    // it.
    if (!joined || !*joined) continue;
    replenish_detail::ProbeResult& result = **joined;
    if (result.outcome) continue;
    engine->notify_log(format_line("Relay {} path is dead after network change: {}", result.client.relay_address(),
                                   result.outcome.error()));
    result.client.transport()->close();
  }
  // Cleared before the notifications, so a change arriving from here on can start a new round.
  // These steps run even when every path proved alive or there was none to probe.
  engine->liveness_probe_.store(false);
  engine->circuits_->bump_topology_generation();
  engine->topology_changed_.notify_one();
  engine->maintenance_wakeup_.notify_one();
}

void NetworkEngine::settle_stale_pending_acks() {
  (void)peer_session_state_.attempts.expire();
  (void)pending_->settle_stale_acks();
}

}  // namespace korvane_client_lib::network
