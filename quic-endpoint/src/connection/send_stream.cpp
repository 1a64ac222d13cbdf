#include "veltra/connection/send_stream.hpp"

#include <mutex>

#include "inner.hpp"

namespace veltra {

namespace send_stream_detail {

using connection::ConnectionInner;
using connection::State;
using platform::runtime::Notify;
using platform::runtime::Task;
using veltra_proto::connection::streams::StreamFinishError;
using veltra_proto::connection::streams::StreamWriteError;

// A write_all in progress. Dropped while it waits, it abandons the write: its registration
// goes and, with paced writes, its pacing write is cancelled.
class PendingWrite {
 public:
  PendingWrite(std::shared_ptr<ConnectionInner> inner, StreamId id) : inner_(std::move(inner)), id_(id) {}
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  ~PendingWrite() {
    if (!pending) return;
    std::lock_guard lock(inner_->mutex);
    inner_->state.cancel_write(id_);
    inner_->state.wake();
  }

  bool pending = false;

 private:
  std::shared_ptr<ConnectionInner> inner_;
  StreamId id_;
};

// What is left of a write: the caller's bytes, copied as the stream takes them, or a
// shared chunk the stream keeps slices of.
auto write_part(veltra_proto::connection::streams::SendStream& stream, platform::ByteView remaining) {
  return stream.write(remaining);
}
auto write_part(veltra_proto::connection::streams::SendStream& stream, const platform::Bytes& remaining) {
  return stream.write_shared(remaining);
}
platform::ByteView rest_after(platform::ByteView remaining, std::size_t taken) { return remaining.subspan(taken); }
platform::Bytes rest_after(const platform::Bytes& remaining, std::size_t taken) {
  return remaining.slice_from(taken).value_or(platform::Bytes());
}

// One write attempt: as much of `remaining` as the stream takes now. None: wait for the
// driver's hand-off (the writer is registered).
template <typename Remaining>
std::optional<std::expected<void, WriteError>> execute_poll(State& state, StreamId id, bool zero_rtt,
                                                           Remaining& remaining, const Notify& wake) {
  state.write_registrations.erase(id);
  if (state.zero_rtt_rejected(zero_rtt)) return std::unexpected(WriteError::zero_rtt_rejected());
  if (state.error) return std::unexpected(WriteError::connection_lost(*state.error));
  state.prepare_pacing_write(id);
  auto stream = state.inner->send_stream(id);
  bool wrote = false;
  while (!remaining.empty()) {
    const auto written = write_part(stream, remaining);
    if (!written) {
      switch (written.error().kind) {
        case StreamWriteError::Kind::Blocked:
          state.write_registrations[id].waker = wake;
          if (wrote) state.wake();
          return std::nullopt;
        case StreamWriteError::Kind::Stopped:
          return std::unexpected(WriteError::stopped(written.error().error_code));
        case StreamWriteError::Kind::ClosedStream:
          return std::unexpected(WriteError::closed_stream());
      }
    }
    remaining = rest_after(remaining, written->bytes);
    wrote = wrote || written->bytes > 0;
  }
  state.write_registrations.erase(id);
  state.wake();
  return std::expected<void, WriteError>();
}

template <typename Data>
Task<std::expected<void, WriteError>> write_all(std::shared_ptr<ConnectionInner> inner, StreamId id, bool zero_rtt,
                                                Notify wake, Data data) {
  PendingWrite guard(inner, id);
  for (;;) {
    std::optional<std::expected<void, WriteError>> outcome;
    {
      std::lock_guard lock(inner->mutex);
      outcome = execute_poll(inner->state, id, zero_rtt, data, wake);
    }
    if (outcome) {
      guard.pending = false;
      co_return std::move(*outcome);
    }
    guard.pending = true;
    co_await wake.notified();
  }
}

// None while the stream is neither stopped nor gone.
std::optional<std::expected<std::optional<VarInt>, StoppedError>> send_stream_stopped(State& state, StreamId id,
                                                                                      bool zero_rtt) {
  if (state.zero_rtt_rejected(zero_rtt)) return std::unexpected(StoppedError::zero_rtt_rejected());
  const auto stopped = state.inner->send_stream(id).stopped();
  if (!stopped) return std::optional<VarInt>();  // finished and acknowledged, or reset
  if (*stopped) return *stopped;
  if (state.error) return std::unexpected(StoppedError::connection_lost(*state.error));
  return std::nullopt;
}

// A stopped check dropped while it waits takes its notifier with it (one task at a time
// uses a stream half, so nobody else waits on it).
class WaitingStopped {
 public:
  WaitingStopped(std::shared_ptr<ConnectionInner> inner, StreamId id) : inner_(std::move(inner)), id_(id) {}
  WaitingStopped(const WaitingStopped&) = delete;
  WaitingStopped& operator=(const WaitingStopped&) = delete;
  ~WaitingStopped() {
    if (!waiting) return;
    std::lock_guard lock(inner_->mutex);
    inner_->state.stopped_notifiers.erase(id_);
  }

  bool waiting = false;

 private:
  std::shared_ptr<ConnectionInner> inner_;
  StreamId id_;
};

Task<std::expected<std::optional<VarInt>, StoppedError>> stopped(std::shared_ptr<ConnectionInner> inner, StreamId id,
                                                                 bool zero_rtt) {
  WaitingStopped guard(inner, id);
  for (;;) {
    std::optional<platform::runtime::Notified> changed;
    {
      std::lock_guard lock(inner->mutex);
      State& state = inner->state;
      if (auto outcome = send_stream_stopped(state, id, zero_rtt)) {
        guard.waiting = false;
        co_return std::move(*outcome);
      }
      changed.emplace(state.stopped_notifiers[id].notified());
    }
    guard.waiting = true;
    co_await std::move(*changed);
  }
}

Task<std::expected<void, WriteError>> nothing_to_write() { co_return std::expected<void, WriteError>(); }

}  // namespace send_stream_detail

std::string to_string(const WriteError& error) {
  switch (error.kind()) {
    case WriteError::Kind::Stopped: return "sending stopped by peer: error " + std::to_string(error.code().into_inner());
    case WriteError::Kind::ConnectionLost: return "connection lost";
    case WriteError::Kind::ClosedStream: return "closed stream";
    case WriteError::Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return {};
}

std::string debug_string(const WriteError& error) {
  switch (error.kind()) {
    case WriteError::Kind::Stopped: return "Stopped(" + std::to_string(error.code().into_inner()) + ")";
    case WriteError::Kind::ConnectionLost:
      return "ConnectionLost(" + veltra_proto::connection::debug_string(*error.source()) + ")";
    case WriteError::Kind::ClosedStream: return "ClosedStream";
    case WriteError::Kind::ZeroRttRejected: return "ZeroRttRejected";
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const WriteError& error) { return out << debug_string(error); }

std::string to_string(const StoppedError& error) {
  return error.kind() == StoppedError::Kind::ConnectionLost ? "connection lost" : "0-RTT rejected";
}

SendStream::SendStream(connection::ConnectionRef connection, StreamId id, bool zero_rtt)
    : connection_(std::move(connection)), id_(id), zero_rtt_(zero_rtt) {}

SendStream::~SendStream() {
  if (!connection_) return;
  std::lock_guard lock(connection_->mutex);
  connection::State& state = connection_->state;
  state.write_registrations.erase(id_);
  if (state.error || state.zero_rtt_rejected(zero_rtt_)) return;
  auto stream = state.inner->send_stream(id_);
  const auto finished = stream.finish();
  if (finished) {
    state.wake();
  } else if (finished.error().kind == send_stream_detail::StreamFinishError::Kind::Stopped) {
    // Answer the peer's STOP_SENDING with its own code.
    if (stream.reset(finished.error().error_code)) state.wake();
  }
}

platform::runtime::Task<std::expected<void, WriteError>> SendStream::write_all(platform::ByteView data) const {
  if (data.empty()) return send_stream_detail::nothing_to_write();
  return send_stream_detail::write_all(connection_.shared(), id_, zero_rtt_, writer_wake_, data);
}

platform::runtime::Task<std::expected<void, WriteError>> SendStream::write_chunk(platform::Bytes data) const {
  if (data.empty()) return send_stream_detail::nothing_to_write();
  return send_stream_detail::write_all(connection_.shared(), id_, zero_rtt_, writer_wake_, std::move(data));
}

std::expected<void, ClosedStream> SendStream::finish() {
  std::lock_guard lock(connection_->mutex);
  connection::State& state = connection_->state;
  const auto finished = state.inner->send_stream(id_).finish();
  if (finished) {
    state.write_registrations.erase(id_);
    state.wake();
    return {};
  }
  if (finished.error().kind == send_stream_detail::StreamFinishError::Kind::Stopped) return {};
  return std::unexpected(ClosedStream{});
}

std::expected<void, ClosedStream> SendStream::reset(VarInt error_code) {
  std::lock_guard lock(connection_->mutex);
  connection::State& state = connection_->state;
  if (state.zero_rtt_rejected(zero_rtt_)) return {};
  if (!state.inner->send_stream(id_).reset(error_code)) return std::unexpected(ClosedStream{});
  state.write_registrations.erase(id_);
  state.wake();
  return {};
}

std::expected<void, ClosedStream> SendStream::set_priority(std::int32_t priority) {
  std::lock_guard lock(connection_->mutex);
  return connection_->state.inner->send_stream(id_).set_priority(priority);
}

std::expected<std::uint64_t, veltra_proto::connection::transmission_observation::TransmissionObservationError>
SendStream::observe_transmission() {
  std::lock_guard lock(connection_->mutex);
  connection::State& state = connection_->state;
  if (state.zero_rtt_rejected(zero_rtt_)) {
    return std::unexpected(veltra_proto::connection::transmission_observation::TransmissionObservationError::ZeroRttRejected);
  }
  return state.inner->observe_stream_transmission(id_, state.now());
}

platform::runtime::Task<std::expected<std::optional<VarInt>, StoppedError>> SendStream::stopped() const {
  return send_stream_detail::stopped(connection_.shared(), id_, zero_rtt_);
}

}  // namespace veltra
