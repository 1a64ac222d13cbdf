// The stream set: frames received from the peer and acknowledgements of our frames.

#include <algorithm>
#include <string>

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/streams/state.hpp"

namespace veltra_proto::connection::streams {

// Handles a STREAM frame. An illegal id is a connection error, while a stream that is gone from
// recv_ or no longer receiving just drops the frame, since late and repeated frames are normal on
// a lossy path. The returned hint is false unless return_read_credit decides otherwise.
std::expected<TransmitHint, TransportError> StreamsState::received(const frame::Stream& frame,
                                                                   std::size_t payload_length) {
  if (auto valid = validate_receive_id(frame.id); !valid) {
    VLOG_DEBUG(STATE_LOG_TARGET, "received illegal STREAM frame", {"stream", frame.id.value()});
    return std::unexpected(std::move(valid.error()));
  }
  auto found = recv_.find(frame.id);
  if (found == recv_.end()) {
    VLOG_TRACE(STATE_LOG_TARGET, "dropping frame for closed stream", {"stream", frame.id.value()});
    return false;
  }
  Recv* recv = recv_record_for(found->second);
  if (!recv->receiving()) {
    VLOG_TRACE(STATE_LOG_TARGET, "dropping frame for finished stream", {"stream", frame.id.value()});
    return false;
  }
  // ingest works with the connection-wide total from before this frame. The total grows only after
  // ingest succeeds, and by its new_bytes rather than by payload_length, so a failed frame leaves
  // data_received_ as it was.
  auto ingested = recv->ingest(frame, payload_length, data_received_, granted_data_);
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  data_received_ = congestion::sat_add(data_received_, ingested->new_bytes);

  if (!recv->stopped()) {
    // The data stays buffered until the application reads it, so no credit goes back here and
    // there is nothing to transmit yet.
    on_stream_frame(true, frame.id);
    return false;
  }
  // A stopped stream keeps no data: what arrives is credit again at once.
  if (ingested->closed) free_recv(frame.id, std::move(found->second.record));
  // Only ingested is read from here on: when the stream closed, its record has been moved out of
  // the map entry, and recv came from that record.
  return return_read_credit(ingested->new_bytes);
}

// Settles flow control for a stream the peer abandons. With a final offset of 100, data received
// up to 60 and 40 bytes read, the connection total grows by 40. An unstopped stream then returns
// 100 - 40 = 60 bytes of credit; a stopped one returned its first 60 already and returns 100 - 60
// = 40.
std::expected<TransmitHint, TransportError> StreamsState::received_reset(const frame::ResetStream& frame) {
  if (auto valid = validate_receive_id(frame.id); !valid) {
    VLOG_DEBUG(STATE_LOG_TARGET, "received illegal RESET_STREAM frame", {"stream", frame.id.value()});
    return std::unexpected(std::move(valid.error()));
  }
  auto found = recv_.find(frame.id);
  if (found == recv_.end()) {
    VLOG_TRACE(STATE_LOG_TARGET, "received RESET_STREAM on closed stream", {"stream", frame.id.value()});
    return false;
  }
  Recv* recv = recv_record_for(found->second);
  auto changed = recv->reset(frame.error_code, frame.final_offset, data_received_, granted_data_);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // False means the reset changed nothing, so leaving here keeps the totals from being adjusted a
  // second time.
  if (!*changed) return false;

  // These values are copied out first because free_recv below takes the record that recv came
  // from.
  const std::uint64_t bytes_read = recv->assembler().bytes_consumed();
  const bool stopped = recv->stopped();
  const std::uint64_t end = recv->end();
  if (stopped) free_recv(frame.id, std::move(found->second.record));
  on_stream_frame(!stopped, frame.id);

  // The application has read up to the final offset, so there are no further bytes to count and no
  // credit left to return.
  if (bytes_read == frame.final_offset) return false;
  // Bytes between the highest offset received and the final offset never arrive, yet the sender
  // counted them against the connection limit, so both sides must count them to stay in agreement.
  data_received_ = congestion::sat_add(data_received_, frame.final_offset - end);
  // A stopped stream returned the credit of everything up to its end already.
  const std::uint64_t credited = stopped ? std::max(end, bytes_read) : bytes_read;
  return return_read_credit(frame.final_offset - credited);
}

// A request for an unknown stream, or one that try_stop turns down, has no effect, so the
// application does not get a second stopped event. The waiting flag and the blocked_ entry are
// cleared together; one without the other would leave the stream queued twice or not at all later.
void StreamsState::received_stop_sending(StreamId id, VarInt error_code) {
  Send* send = send_record_for(id);
  if (send == nullptr || !send->try_stop(error_code)) return;
  send->set_waiting_on_connection(false);
  blocked_.remove(id);
  events_.push_back(StreamEvent::stopped(id, error_code));
  on_stream_frame(false, id);
}

std::expected<void, TransportError> StreamsState::received_max_stream_data(StreamId id,
                                                                           std::uint64_t offset) {
  // A unidirectional stream opened by the peer has no sending side here, so a send limit for it is
  // a protocol error.
  if (!is_local(id) && id.dir() == Dir::Uni) {
    VLOG_DEBUG(STATE_LOG_TARGET, "got MAX_STREAM_DATA on recv-only " + to_string(id));
    return std::unexpected(TransportError::STREAM_STATE_ERROR(std::string(REASON_MAX_STREAM_DATA_RECV_ONLY)));
  }
  const std::uint64_t limit = admitted_write_limit();
  if (Send* send = send_record_for(id)) {
    if (send->increase_max_data(offset)) {
      // The stream is writable at once only if the connection has room and write admission is off.
      // Otherwise it waits in blocked_, even when limit is above zero.
      if (limit > 0 && !admission_) {
        send->set_waiting_on_connection(false);
        blocked_.remove(id);
        events_.push_back(StreamEvent::writable(id));
      } else if (!send->waiting_on_connection()) {
        // The flag marks streams that are already queued, so a second limit increase does not push
        // the same id again.
        send->set_waiting_on_connection(true);
        blocked_.push(id, false);
      }
    }
  } else if (is_local(id) && id.index() >= next_[index(id.dir())]) {
    // With next_ at 3, index 3 was never opened and is an error. Index 2 without a send record
    // belongs to a stream that is already finished, so its late frame is accepted and changes no
    // limit.
    VLOG_DEBUG(STATE_LOG_TARGET, "got MAX_STREAM_DATA on unopened " + to_string(id));
    return std::unexpected(TransportError::STREAM_STATE_ERROR(std::string(REASON_MAX_STREAM_DATA_UNOPENED)));
  } else if (!is_local(id) && id.index() >= peer_stream_limit_[index(id.dir())]) {
    // A peer stream beyond the limit we granted must not count as opened (RFC 9000 §4.6).
    return std::unexpected(TransportError::STREAM_LIMIT_ERROR(""));
  }
  on_stream_frame(false, id);
  return {};
}

// Once a reset has been sent, acknowledgements of stream data no longer matter: reset_acked
// releases such a stream instead.
void StreamsState::received_ack_of(const frame::StreamMeta& frame) {
  auto found = send_.find(frame.id);
  if (found == send_.end() || !found->second || found->second->state() == SendStreamState::ResetSent) return;
  Send& send = *found->second;
  // Only bytes acknowledged for the first time leave the count, so a range acknowledged
  // twice (sent again after a loss) cannot take it below zero.
  const std::uint64_t before = send.pending().unacked_bytes();
  const bool complete = send.ack(frame);
  // If the unacknowledged bytes fall from 500 to 300, 200 leave the connection count; a repeat of
  // the same range finds 300 before and after and removes 0.
  unacknowledged_bytes_ -= std::min(unacknowledged_bytes_, before - send.pending().unacked_bytes());
  if (!complete) return;
  // The id leaves the pending queue before the record is freed, so the queue does not keep a
  // stream that no longer exists.
  pending_.remove(frame.id);
  free_send(frame.id);
  events_.push_back(StreamEvent::finished(frame.id));
}

// Lost data of a stream that is gone needs no repeat. The stream moves up in the pending queue
// only if Send::retransmit reports true.
void StreamsState::retransmit(const frame::StreamMeta& frame) {
  auto found = send_.find(frame.id);
  if (found == send_.end() || !found->second) return;
  if (found->second->retransmit(frame)) pending_.promote_recovery(frame.id, found->second->priority());
}

// Frees the stream without a finished event, in contrast to received_ack_of, because its data was
// not delivered in full.
void StreamsState::reset_acked(StreamId id) {
  auto found = send_.find(id);
  if (found == send_.end() || !found->second || found->second->state() != SendStreamState::ResetSent) return;
  pending_.remove(id);
  free_send(id);
}

}  // namespace veltra_proto::connection::streams
