/*
 * Gives the connection handles their calls: waiting for the handshake, opening and accepting
 * streams, closing, and reading protocol state. The waiting coroutines check a condition under the
 * connection's mutex and, when it is not met, take a Notified there, release the mutex and await
 * it. The driver holds the same mutex during each poll, so a handle's call and a poll never
 * overlap. start_connection builds this shared state, spawns the driver on it and returns the
 * ConnectionRef that the handles are made from.
 */
#include "veltra/connection.hpp"

#include <mutex>

#include "driver.hpp"
#include "inner.hpp"

namespace veltra {

namespace connection_handle_detail {

using connection::ConnectionInner;
using connection::ConnectionRef;
using connection::State;
using platform::runtime::Notified;
using platform::runtime::Task;

// A stream the connection just handed out.
struct NewStream {
  ConnectionRef ref;
  StreamId id;
  // A snapshot from the moment the stream was handed out; it stays true after the handshake
  // completes.
  bool zero_rtt = false;
};

// The notice says only that the handshake has ended, not how. After the loop, connected decides
// between a Connection and the stored error, so the error must already be set whenever the notice
// is sent without connected.
Task<std::expected<Connection, ConnectionError>> handshake(ConnectionRef ref) {
  for (;;) {
    std::optional<Notified> ended;
    {
      std::lock_guard lock(ref->mutex);
      if (ref->state.connected_notice_sent) break;
      // Made while the lock is held, so the flag cannot change between the check and this call.
      // The await has to come after the unlock, because the driver needs the mutex to make
      // progress.
      ended.emplace(ref->state.notifiers.connected.notified());
    }
    co_await std::move(*ended);
  }
  std::unique_lock lock(ref->mutex);
  if (ref->state.connected) {
    // The mutex lives in the object that ref keeps alive, so it is released before that ownership
    // moves into the result.
    lock.unlock();
    co_return Connection(std::move(ref));
  }
  co_return std::unexpected(*ref->state.error);
}

// The notice ends the wait without promising data: if the protocol state has none, the stored
// error is returned and must be set by then.
Task<std::expected<veltra_proto::crypto::HandshakeData, ConnectionError>> handshake_data(
    std::shared_ptr<ConnectionInner> inner) {
  for (;;) {
    std::optional<Notified> noticed;
    {
      std::lock_guard lock(inner->mutex);
      if (inner->state.handshake_data_notice_sent) break;
      noticed.emplace(inner->state.notifiers.handshake_data.notified());
    }
    co_await std::move(*noticed);
  }
  std::lock_guard lock(inner->mutex);
  if (auto data = inner->state.inner->handshake_data()) co_return std::move(*data);
  co_return std::unexpected(*inner->state.error);
}

// A stream of our own of the direction, once the peer's limit allows one.
Task<std::expected<NewStream, ConnectionError>> open(std::shared_ptr<ConnectionInner> inner, veltra_proto::Dir dir) {
  for (;;) {
    std::optional<Notified> budget;
    {
      std::lock_guard lock(inner->mutex);
      State& state = inner->state;
      // Checked before opening, so an ended connection hands out no new stream; accept asks in the
      // opposite order.
      if (state.error) co_return std::unexpected(*state.error);
      if (const auto id = state.inner->streams().open(dir)) {
        // Only a client's early streams are marked here: while the handshake runs, a client gets
        // true and a server false. accept has no such side check.
        const bool zero_rtt = state.inner->side() == veltra_proto::Side::Client && state.inner->is_handshaking();
        co_return NewStream{ConnectionRef::counted(inner), *id, zero_rtt};
      }
      // Each direction has its own notifier. A wake-up is no reservation: another waiter may take
      // the new budget first, so the loop asks again.
      budget.emplace(state.notifiers.stream_budget[connection::dir_index(dir)].notified());
    }
    co_await std::move(*budget);
  }
}

// The next stream the peer opened. Streams received before the connection ended still come
// out before its error.
Task<std::expected<NewStream, ConnectionError>> accept(std::shared_ptr<ConnectionInner> inner, veltra_proto::Dir dir) {
  for (;;) {
    std::optional<Notified> incoming;
    {
      std::lock_guard lock(inner->mutex);
      State& state = inner->state;
      if (const auto id = state.inner->streams().accept(dir)) {
        state.wake();  // the peer may get more stream credit
        const bool zero_rtt = state.inner->is_handshaking();
        co_return NewStream{ConnectionRef::counted(inner), *id, zero_rtt};
      }
      if (state.error) co_return std::unexpected(*state.error);
      incoming.emplace(state.notifiers.incoming[connection::dir_index(dir)].notified());
    }
    co_await std::move(*incoming);
  }
}

Task<std::expected<SendStream, ConnectionError>> open_uni(std::shared_ptr<ConnectionInner> inner) {
  auto opened = co_await open(std::move(inner), veltra_proto::Dir::Uni);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return SendStream(std::move(opened->ref), opened->id, opened->zero_rtt);
}

// Takes the whole expected, so that open_bi and accept_bi share both the error path and the
// pairing.
Task<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> bi_stream(
    std::expected<NewStream, ConnectionError> stream) {
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Copied before the original is moved below, so each half owns its own reference and can be
  // dropped independently.
  ConnectionRef second = stream->ref;
  co_return std::pair<SendStream, RecvStream>(SendStream(std::move(stream->ref), stream->id, stream->zero_rtt),
                                              RecvStream(std::move(second), stream->id, stream->zero_rtt));
}

Task<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi(std::shared_ptr<ConnectionInner> inner) {
  auto opened = co_await open(std::move(inner), veltra_proto::Dir::Bi);
  co_return co_await bi_stream(std::move(opened));
}

Task<std::expected<RecvStream, ConnectionError>> accept_uni(std::shared_ptr<ConnectionInner> inner) {
  auto accepted = co_await accept(std::move(inner), veltra_proto::Dir::Uni);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return RecvStream(std::move(accepted->ref), accepted->id, accepted->zero_rtt);
}

Task<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi(
    std::shared_ptr<ConnectionInner> inner) {
  auto accepted = co_await accept(std::move(inner), veltra_proto::Dir::Bi);
  co_return co_await bi_stream(std::move(accepted));
}

// Waits once instead of looping, so the closed notifier may fire only after the error is stored;
// it is dereferenced unchecked below. The error is copied out, which lets several waiters each get
// it.
Task<ConnectionError> closed(std::shared_ptr<ConnectionInner> inner) {
  std::optional<Notified> ended;
  {
    std::lock_guard lock(inner->mutex);
    if (inner->state.error) co_return *inner->state.error;
    ended.emplace(inner->state.notifiers.closed.notified());
  }
  co_await std::move(*ended);
  std::lock_guard lock(inner->mutex);
  co_return *inner->state.error;
}

}  // namespace connection_handle_detail

// inner_ must be declared before handshake_: members initialise in declaration order, and the
// second initialiser moves ref away.
Connecting::Connecting(connection::ConnectionRef ref)
    : inner_(ref.shared()), handshake_(connection_handle_detail::handshake(std::move(ref))) {}

platform::runtime::Task<std::expected<veltra_proto::crypto::HandshakeData, ConnectionError>> Connecting::handshake_data()
    const {
  return connection_handle_detail::handshake_data(inner_);
}

// The coroutine receives its own shared_ptr instead of this, so a pending task does not depend on
// the Connection object it was started from.
platform::runtime::Task<std::expected<SendStream, ConnectionError>> Connection::open_uni() const {
  return connection_handle_detail::open_uni(ref_.shared());
}

platform::runtime::Task<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() const {
  return connection_handle_detail::open_bi(ref_.shared());
}

platform::runtime::Task<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() const {
  return connection_handle_detail::accept_uni(ref_.shared());
}

platform::runtime::Task<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::accept_bi()
    const {
  return connection_handle_detail::accept_bi(ref_.shared());
}

void Connection::close(VarInt error_code, platform::ByteView reason) const {
  std::lock_guard lock(ref_->mutex);
  connection::State& state = ref_->state;
  // The reason is copied, so the caller's view need not outlive the call.
  state.inner->close(state.now(), error_code, platform::Bytes::copy_from(reason));
  state.terminate(ConnectionError::locally_closed());
  // The driver may be parked in its wait; waking it makes it poll again and send what the close
  // left to transmit.
  state.wake();
}

// Answers at once with a copy, empty while no error is recorded; closed() is the waiting form.
std::optional<ConnectionError> Connection::close_reason() const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.error;
}

platform::runtime::Task<ConnectionError> Connection::closed() const {
  return connection_handle_detail::closed(ref_.shared());
}

// A copy taken between two driver polls; the call can block for as long as a poll runs.
veltra_proto::connection::ConnectionStatistics Connection::stats() const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.inner->stats();
}

SocketAddress Connection::remote_address() const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.inner->remote_address();
}

// Does not wait, unlike Connecting::handshake_data: the result is empty if the protocol state has
// nothing yet.
std::optional<veltra_proto::crypto::HandshakeData> Connection::handshake_data() const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.inner->handshake_data();
}

std::expected<void, veltra_proto::crypto::ExportKeyingMaterialError> Connection::export_keying_material(
    platform::MutableByteView out, platform::ByteView label, platform::ByteView context) const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.inner->export_keying_material(out, label, context);
}

std::uint64_t Connection::stable_id() const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.inner->stable_id();
}

std::optional<veltra_proto::connection::unsent_admission::UnsentAdmissionStats> Connection::unsent_admission_stats()
    const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.inner->unsent_admission_stats();
}

std::optional<veltra_proto::connection::transmission_observation::TransmissionObservation>
Connection::take_stream_transmission(std::uint64_t generation) const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.inner->take_stream_transmission(generation);
}

std::expected<void, veltra_proto::connection::unsent_admission::PacingStreamAdmissionError>
Connection::enable_pacing_stream_admission() const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.inner->enable_pacing_stream_admission();
}

namespace connection {

ConnectionRef start_connection(StateArgs args) {
  // The poller and the runtime are taken out first, because args is moved into ConnectionInner
  // below.
  std::unique_ptr<UdpPoller> poller = args.socket->create_io_poller();
  std::shared_ptr<Runtime> runtime = args.runtime;
  auto inner = std::make_shared<ConnectionInner>(std::move(args));
  // The driver's task gets its own shared_ptr, so the state lives until the driver ends even if
  // every handle is gone. The poller belongs to the driver alone.
  runtime->spawn(run_connection_driver(inner, std::move(poller)));
  return ConnectionRef::adopt(std::move(inner));
}

}  // namespace connection

}  // namespace veltra
