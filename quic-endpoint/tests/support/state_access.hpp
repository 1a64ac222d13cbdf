#pragma once
// What a dropped wait or ended streams may have left in a connection's shared state, and a
// key update on demand (interop tests need one at a known moment).

#include <mutex>

#include "connection/inner.hpp"
#include "veltra/connection.hpp"

namespace veltra::connection {

struct ConnectionTestAccess {
  struct Leftovers {
    std::size_t write_registrations = 0;
    std::size_t blocked_readers = 0;
    std::size_t stopped_notifiers = 0;
  };
  static Leftovers leftovers(const Connection& handle) {
    std::lock_guard lock(handle.ref_->mutex);
    const State& state = handle.ref_->state;
    return {state.write_registrations.size(), state.blocked_readers.size(), state.stopped_notifiers.size()};
  }
  // What the protocol connection's stream set holds.
  struct StreamsHeld {
    std::size_t send_entries = 0;
    std::size_t recv_entries = 0;
    std::size_t receive_records = 0;
    friend bool operator==(const StreamsHeld&, const StreamsHeld&) = default;
  };
  static StreamsHeld streams_held(const Connection& handle) {
    std::lock_guard lock(handle.ref_->mutex);
    const auto& streams = handle.ref_->state.inner->streams().state();
    return {streams.send_entries(), streams.recv_entries(), streams.receive_records()};
  }
  // Whether the stream's writer waits in the connection's write registrations.
  static bool writer_registered(const Connection& handle, StreamId stream) {
    std::lock_guard lock(handle.ref_->mutex);
    return handle.ref_->state.write_registrations.contains(stream);
  }
  static void force_key_update(const Connection& handle) {
    std::lock_guard lock(handle.ref_->mutex);
    State& state = handle.ref_->state;
    state.inner->force_key_update(state.now());
    state.wake();
  }
};

}  // namespace veltra::connection
