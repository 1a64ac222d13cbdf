// The stream set: scheduling STREAM frames and writing stream control frames.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/coding.hpp"
#include "veltra_proto/connection/streams/state.hpp"

namespace veltra_proto::connection::streams {

void StreamsState::queue_pending(StreamId id, const Send& send) {
  pending_.push_fresh(id, send.priority(), send.needs_recovery());
}

spaces::StreamFrames StreamsState::write_stream_frames(std::vector<std::uint8_t>& buffer, std::size_t max_size,
                                                       bool fair) {
  spaces::StreamFrames written;
  while (buffer.size() + STREAM_FRAME_SIZE_BOUND < max_size) {
    const auto entry = pending_.pop();
    if (!entry) break;
    auto found = send_.find(entry->id);
    if (found == send_.end() || !found->second || found->second->state() == SendStreamState::ResetSent)
      continue;
    Send& send = *found->second;
    if (!send.is_pending()) continue;
    const StreamId id = entry->id;

    const std::uint64_t first_sent_end_before = send.pending().first_sent_end();
    const std::size_t room = max_size - buffer.size() - 1 - varint_size(id.value());
    const TransmitRange transmit = send.pending().poll_transmit(room);
    const Range range = transmit.range;
    const bool fin = range.end == send.pending().offset() && send.state() == SendStreamState::DataSent;

    if (observed_ && observed_->id() == id) observed_->on_stream_frame(range, first_sent_end_before, fin);
    if (admission_) admission_->on_first_packetized(congestion::sat_sub(range.end, first_sent_end_before));
    send.on_frame_written(fin);

    if (send.is_pending()) {
      const bool recovery = send.needs_recovery();
      if (fair) {
        pending_.push_fresh(id, send.priority(), recovery);
      } else if (!pending_.hold_next({entry->sequence, id, send.priority(), recovery})) {
        pending_.push_current(id, send.priority(), recovery);
      }
    }

    VLOG_TRACE(STATE_LOG_TARGET, "STREAM", {"id", id.value()}, {"off", range.start}, {"len", range.length()},
               {"fin", fin});
    const frame::StreamMeta meta{id, range, fin};
    meta.encode(transmit.encode_length, buffer);
    send.pending().copy_range(range, buffer);
    send.pending().prefetch_after(range.end);
    written.push_back(meta);
  }
  return written;
}

ControlFramesWritten StreamsState::write_control_frames(std::vector<std::uint8_t>& buffer,
                                                        spaces::Retransmits& pending,
                                                        spaces::ThinRetransmits& record,
                                                        std::size_t max_size) {
  ControlFramesWritten counts;
  while (buffer.size() + frame::RESET_STREAM_SIZE_BOUND < max_size && !pending.reset_stream.empty()) {
    const auto [id, error_code] = pending.reset_stream.back();
    pending.reset_stream.pop_back();
    const Send* send = send_record(id);
    if (send == nullptr) continue;
    VLOG_TRACE(STATE_LOG_TARGET, "RESET_STREAM", {"stream", id.value()});
    record.ensure().reset_stream.emplace_back(id, error_code);
    const std::uint64_t final_size = send->pending().offset();
    if (final_size > VARINT_MAX) std::abort();  // impossibly large offset: credit is a VarInt
    frame::ResetStream{id, error_code, final_size}.encode(buffer);
    ++counts.reset_stream;
  }

  while (buffer.size() + frame::STOP_SENDING_SIZE_BOUND < max_size && !pending.stop_sending.empty()) {
    const frame::StopSending stop = pending.stop_sending.back();
    pending.stop_sending.pop_back();
    VLOG_TRACE(STATE_LOG_TARGET, "STOP_SENDING", {"stream", stop.id.value()});
    stop.encode(buffer);
    record.ensure().stop_sending.push_back(stop);
    ++counts.stop_sending;
  }

  if (pending.max_data && buffer.size() + frame::MAX_DATA_SIZE_BOUND < max_size) {
    pending.max_data = false;
    const std::uint64_t value = std::min(granted_data_, VARINT_MAX);
    VLOG_TRACE(STATE_LOG_TARGET, "MAX_DATA", {"value", value});
    announced_data_ = std::max(announced_data_, value);
    record.ensure().max_data = true;
    frame::MaxData{*VarInt::from_u64(value)}.encode(buffer);
    ++counts.max_data;
  }

  while (buffer.size() + frame::MAX_STREAM_DATA_SIZE_BOUND < max_size && !pending.max_stream_data.empty()) {
    const StreamId id = *pending.max_stream_data.begin();
    pending.max_stream_data.erase(pending.max_stream_data.begin());
    auto found = recv_.find(id);
    if (found == recv_.end() || !found->second.open || !found->second.record->can_send_flow_control())
      continue;
    Recv& recv = *found->second.record;
    record.ensure().max_stream_data.insert(id);
    const std::uint64_t value = std::min(recv.max_stream_data(stream_receive_window_), VARINT_MAX);
    recv.record_sent_max_stream_data(value);
    VLOG_TRACE(STATE_LOG_TARGET, "MAX_STREAM_DATA", {"stream", id.value()}, {"max", value});
    frame::MaxStreamData{id, value}.encode(buffer);
    ++counts.max_stream_data;
  }

  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    const std::size_t d = index(dir);
    if (!pending.max_stream_id[d] || buffer.size() + frame::MAX_STREAMS_SIZE_BOUND >= max_size) continue;
    pending.max_stream_id[d] = false;
    record.ensure().max_stream_id[d] = true;
    announced_peer_limit_[d] = peer_stream_limit_[d];
    VLOG_TRACE(STATE_LOG_TARGET,
               dir == Dir::Bi ? "MAX_STREAMS (bidirectional)" : "MAX_STREAMS (unidirectional)",
               {"value", peer_stream_limit_[d]});
    frame::MaxStreams{dir, peer_stream_limit_[d]}.encode(buffer);
    ++counts.max_streams[d];
  }
  return counts;
}

}  // namespace veltra_proto::connection::streams
