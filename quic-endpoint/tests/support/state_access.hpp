#pragma once
// What a dropped wait may have left in a connection's shared state, and a key update on
// demand (interop tests need one at a known moment).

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
