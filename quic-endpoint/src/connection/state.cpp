#include <utility>

#include "inner.hpp"

namespace veltra::connection {

State::State(StateArgs args)
    : inner(std::move(args.connection)),
      handle(args.handle),
      connection_events(std::move(args.connection_events)),
      endpoint_events(std::move(args.endpoint_events)),
      socket(std::move(args.socket)),
      runtime(std::move(args.runtime)) {
  const auto& controller = *inner->path().congestion;
  udp_submission = UdpSubmission::for_controller(controller);
  controller_trace = ControllerTrace::for_controller(controller);
}

ConnectionInner::~ConnectionInner() {
  if (state.udp_submission) state.udp_submission->report();
}

ConnectionRef ConnectionRef::counted(std::shared_ptr<ConnectionInner> inner) {
  inner->handle_count.fetch_add(1, std::memory_order_relaxed);
  return ConnectionRef(std::move(inner));
}

ConnectionRef::~ConnectionRef() {
  if (!inner_) return;
  // Reaching zero, or finding it there (the count never goes below): the last handle.
  std::size_t count = inner_->handle_count.load(std::memory_order_relaxed);
  while (count > 0 && !inner_->handle_count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  if (count > 1) return;
  std::lock_guard lock(inner_->mutex);
  State& state = inner_->state;
  if (state.udp_submission) state.udp_submission->set_stable_connection_id(state.inner->stable_id());
  state.close_locally_if_open();
}

void State::close_locally_if_open() {
  if (inner->is_closed()) return;
  inner->close(now(), veltra_proto::VarInt(), platform::Bytes());
  terminate(ConnectionError::locally_closed());
  wake();
}

bool State::pacing_writes_in_force() const {
  return inner->unsent_admission_stats().has_value() || inner->path().congestion->pacing_decision().is_rate();
}

bool State::zero_rtt_rejected(bool stream_is_zero_rtt) const {
  return stream_is_zero_rtt && !inner->is_handshaking() && !inner->is_zero_rtt_accepted() &&
         inner->side() == veltra_proto::Side::Client;
}

void State::prepare_pacing_write(StreamId stream) {
  if (pacing_writes_in_force()) inner->prepare_pacing_write(now(), stream);
}

void State::cancel_write(StreamId stream) {
  write_registrations.erase(stream);
  if (pacing_writes_in_force()) inner->cancel_pacing_write(now(), stream);
}

std::optional<platform::runtime::Notify> State::take_writer_waker(StreamId stream) {
  const auto found = write_registrations.find(stream);
  if (found == write_registrations.end()) return std::nullopt;
  return std::exchange(found->second.waker, std::nullopt);
}

void State::wake_all_writers_and_readers() {
  for (auto& [stream, registration] : write_registrations)
    if (registration.waker) registration.waker->notify_one();
  write_registrations.clear();
  for (auto& [stream, reader] : blocked_readers) reader.notify_one();
  blocked_readers.clear();
}

void State::wake_all_stopped() {
  for (auto& [stream, notifier] : stopped_notifiers) notifier.notify_waiters();
  stopped_notifiers.clear();
}

void State::send_handshake_data_notice() {
  if (std::exchange(handshake_data_notice_sent, true)) return;
  notifiers.handshake_data.notify_waiters();
}

void State::send_connected_notice() {
  if (std::exchange(connected_notice_sent, true)) return;
  notifiers.connected.notify_waiters();
}

void State::terminate(ConnectionError reason) {
  error = std::move(reason);
  send_handshake_data_notice();
  wake_all_writers_and_readers();
  for (Dir dir : {Dir::Uni, Dir::Bi}) notifiers.stream_budget[dir_index(dir)].notify_waiters();
  for (Dir dir : {Dir::Uni, Dir::Bi}) notifiers.incoming[dir_index(dir)].notify_waiters();
  notifiers.datagram_received.notify_waiters();
  notifiers.datagrams_unblocked.notify_waiters();
  send_connected_notice();
  wake_all_stopped();
  notifiers.closed.notify_waiters();
}

void State::forward_app_events() {
  using veltra_proto::connection::Event;
  using veltra_proto::connection::streams::StreamEvent;
  while (auto event = inner->poll_driver_event()) {
    switch (event->kind) {
      case Event::Kind::HandshakeDataAvailable:
        send_handshake_data_notice();
        break;
      case Event::Kind::Connected:
        connected = true;
        send_connected_notice();
        // 0-RTT streams of a client whose 0-RTT was refused learn it at once.
        if (inner->side() == veltra_proto::Side::Client && !inner->is_zero_rtt_accepted()) {
          wake_all_writers_and_readers();
          wake_all_stopped();
        }
        break;
      case Event::Kind::ConnectionLost:
        terminate(*event->error);
        break;
      case Event::Kind::Stream: {
        const StreamEvent& stream = *event->stream;
        switch (stream.kind) {
          case StreamEvent::Kind::Opened:
            notifiers.incoming[dir_index(stream.dir)].notify_waiters();
            break;
          case StreamEvent::Kind::Readable:
            if (auto reader = blocked_readers.extract(stream.id)) reader.mapped().notify_one();
            break;
          case StreamEvent::Kind::Writable:
            if (auto writer = take_writer_waker(stream.id)) writer->notify_one();
            break;
          case StreamEvent::Kind::Finished:
          case StreamEvent::Kind::Stopped:
            if (auto notifier = stopped_notifiers.extract(stream.id)) notifier.mapped().notify_waiters();
            if (stream.kind == StreamEvent::Kind::Stopped)
              if (auto writer = take_writer_waker(stream.id)) writer->notify_one();
            break;
          case StreamEvent::Kind::Available:
            notifiers.stream_budget[dir_index(stream.dir)].notify_waiters();
            break;
        }
        break;
      }
      case Event::Kind::DatagramArrived:
        notifiers.datagram_received.notify_waiters();
        break;
      case Event::Kind::DatagramSendReady:
        notifiers.datagrams_unblocked.notify_waiters();
        break;
    }
  }
}

void State::retire_endpoint() {
  if (connection_events) {
    connection_events->close();
    connection_events.reset();  // what is still queued goes with it
  }
  if (buffered_transmit) {
    const auto& buffered = *buffered_transmit;
    if (udp_submission) udp_submission->retired_buffered(buffered.offset, buffered.transmit.size - buffered.offset);
    buffered_transmit.reset();
  }
  send_buffer = std::vector<std::uint8_t>();
  if (endpoint_events) {
    endpoint_events->send({handle, EndpointEvent{veltra_proto::connection::endpoint_event::Drained{}}});
    endpoint_events.reset();
  }
}

void update_controller_trace(State& state) {
  if (state.controller_trace) state.controller_trace->update(*state.inner->path().congestion, state.inner->remote_address());
}

}  // namespace veltra::connection
