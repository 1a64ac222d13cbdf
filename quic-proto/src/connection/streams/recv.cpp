#include "veltra_proto/connection/streams/recv.hpp"

#include <algorithm>
#include <string>

#include "platform/log.hpp"
#include "veltra_proto/coding.hpp"

namespace veltra_proto::connection::streams {

std::expected<IngestOutcome, TransportError> Recv::ingest(const frame::Stream& frame,
                                                          std::size_t payload_length, std::uint64_t received,
                                                          std::uint64_t max_data) {
  // Offsets are below 2^62 and lengths below a datagram, so the sum cannot wrap.
  const std::uint64_t frame_end = frame.offset + frame.data.size();
  if (frame_end > VARINT_MAX)
    return std::unexpected(TransportError::FLOW_CONTROL_ERROR(std::string(REASON_OFFSET_TOO_LARGE)));

  if (const auto final_size = state_.final_size) {
    if (frame_end > *final_size || (frame.fin && frame_end != *final_size)) {
      VLOG_DEBUG(RECV_LOG_TARGET, "final size error", {"end", frame_end}, {"final_offset", *final_size});
      return std::unexpected(TransportError::FINAL_SIZE_ERROR(""));
    }
  } else if (frame.fin && frame_end < end_) {
    // A final size below data already received (RFC 9000 §4.5); accepting it would leave a
    // stream that can never finish.
    VLOG_DEBUG(RECV_LOG_TARGET, "final size error", {"end", frame_end}, {"final_offset", frame_end});
    return std::unexpected(TransportError::FINAL_SIZE_ERROR(""));
  }

  auto new_bytes = credit_check(frame_end, received, max_data);
  if (!new_bytes) return std::unexpected(std::move(new_bytes.error()));

  if (frame.fin && !stopped_ && receiving()) state_.final_size = frame_end;
  end_ = std::max(end_, frame_end);

  if (stopped_) return IngestOutcome{*new_bytes, frame.fin};
  if (assembler_.insert(frame.offset, frame.data, payload_length)) {
    return std::unexpected(TransportError::INTERNAL_ERROR(std::string(REASON_TOO_MANY_GAPS)));
  }
  return IngestOutcome{*new_bytes, false};
}

std::expected<std::uint64_t, TransportError> Recv::credit_check(std::uint64_t offset, std::uint64_t received,
                                                                std::uint64_t max_data) const {
  const std::uint64_t new_bytes = offset > end_ ? offset - end_ : 0;
  const bool over_connection = received > max_data || new_bytes > max_data - received;
  if (offset > announced_stream_data_ || over_connection) {
    VLOG_DEBUG(RECV_LOG_TARGET, "flow control error", {"received", received}, {"new_bytes", new_bytes},
               {"max_data", max_data}, {"offset", offset}, {"stream_max_data", announced_stream_data_});
    return std::unexpected(TransportError::FLOW_CONTROL_ERROR(""));
  }
  return new_bytes;
}

std::expected<bool, TransportError> Recv::reset(VarInt error_code, std::uint64_t final_size,
                                                std::uint64_t received, std::uint64_t max_data) {
  if (state_.final_size && *state_.final_size != final_size) {
    return std::unexpected(TransportError::FINAL_SIZE_ERROR(std::string(REASON_RESET_INCONSISTENT)));
  }
  if (end_ > final_size) {
    return std::unexpected(TransportError::FINAL_SIZE_ERROR(std::string(REASON_RESET_BELOW_HIGH_WATER)));
  }
  if (auto checked = credit_check(final_size, received, max_data); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (state_.kind == RecvState::Kind::ResetRecvd) return false;
  state_ = RecvState{RecvState::Kind::ResetRecvd, final_size, error_code};
  assembler_.clear();
  return true;
}

std::expected<StopOutcome, ClosedStream> Recv::stop() {
  if (stopped_) return std::unexpected(ClosedStream{});
  stopped_ = true;
  assembler_.clear();
  return StopOutcome{end_ - std::min(end_, assembler_.bytes_consumed()), receiving()};
}

bool Recv::should_announce_stream_data(std::uint64_t stream_receive_window) const {
  if (!can_send_flow_control()) return false;
  const std::uint64_t offer = max_stream_data(stream_receive_window);
  return offer >= announced_stream_data_ && offer - announced_stream_data_ >= stream_receive_window / 8;
}

void Recv::record_sent_max_stream_data(std::uint64_t sent) {
  announced_stream_data_ = std::max(announced_stream_data_, sent);
}

void Recv::reinitialize(std::uint64_t stream_receive_window) {
  state_ = RecvState{};
  assembler_.reinitialize();
  announced_stream_data_ = stream_receive_window;
  end_ = 0;
  stopped_ = false;
}

}  // namespace veltra_proto::connection::streams
