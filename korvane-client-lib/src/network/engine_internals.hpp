// The engine's mutable ledgers that free parts of the engine (announcement, control events,
// the connection pool) and the library's tests reach. Kept off the engine's public face: a
// caller of the engine has no business editing its back-off table or liveness-probe flag.
#pragma once

#include <atomic>
#include <string>
#include <variant>

#include "korvane_client_lib/network/engine.hpp"
#include "platform/bounded_cache.hpp"

namespace korvane_client_lib::network {

struct EngineInternals {
  static NetworkEngine::TextSet& pending_announcements(NetworkEngine& engine) {
    return engine.pending_announcements_;
  }
  static NetworkEngine::TextSet& known_relays(NetworkEngine& engine) { return engine.known_relays_; }
  static NetworkEngine::TextSet& connecting(NetworkEngine& engine) { return engine.connecting_; }
  static NetworkEngine::InstantMap& peer_sightings(NetworkEngine& engine) { return *engine.peer_sightings_; }
  static NetworkEngine::BackoffTable& backoff_table(NetworkEngine& engine) { return *engine.backoff_table_; }
  static platform::BoundedCache<std::string, std::monostate>& relay_event_dedup(NetworkEngine& engine) {
    return engine.relay_event_dedup_;
  }
  static std::atomic<bool>& liveness_probe(NetworkEngine& engine) { return engine.liveness_probe_; }
  // The identity's live sink as the receive path holds it: the registered one behind the
  // identity's receive order.
  static std::shared_ptr<LivePayloadSink> live_sink(const NetworkEngine& engine, std::string_view identity) {
    const auto slot = engine.identity_slot(identity);
    if (!slot) return nullptr;
    std::lock_guard guard(slot->receive_lock);
    return slot->live_sink;
  }
};

}  // namespace korvane_client_lib::network
