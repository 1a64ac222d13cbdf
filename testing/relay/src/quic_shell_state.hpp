#pragma once
// What the test relay's tasks share: the core under one mutex (held only around a call,
// never across a wait), the open connections, the streams kept open on purpose, and the
// notice that wakes waiters after every change.

#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "test_relay/relay_core.hpp"
#include "veltra/connection.hpp"
#include "veltra/endpoint.hpp"

namespace test_relay::test_relay_detail {

// An open client connection and its writing turns: one writer at a time, first come first
// served (see open_uni).
struct ClientConnection {
  veltra::Connection connection;
  platform::runtime::Semaphore write_turns{1};
};

struct Shared {
  explicit Shared(RelayConfig config) : core(std::move(config)) {}

  mutable std::mutex mutex;
  RelayCore core;
  std::map<ConnectionId, ClientConnection> connections;
  // Request streams waiting for their answer, by (connection, stream).
  std::map<std::pair<ConnectionId, StreamId>, veltra::SendStream> requests;
  // Streams left open (unanswered requests, stalled forwards) until their connection ends.
  std::multimap<ConnectionId, veltra::SendStream> held;
  // Finished streams opened with count_acknowledged that the client acknowledged whole.
  std::uint64_t acknowledged_streams = 0;
  platform::runtime::Notify changed;
  platform::runtime::CancellationToken stopping;
  // Linked relays by identity: what the core hands them goes to their own core.
  std::map<std::string, std::weak_ptr<Shared>, std::less<>> links;
};

// Carries out the core's actions; the caller holds the mutex.
void carry_out(const std::shared_ptr<Shared>& shared, Actions actions);

// Serves one client connection until it ends or the relay stops.
platform::runtime::Task<void> serve_connection(std::shared_ptr<Shared> shared, veltra::Connecting connecting);

}  // namespace test_relay::test_relay_detail
