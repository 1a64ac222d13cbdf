#include "veltra_proto/connection/streams/send.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace veltra_proto::connection::streams {

BytesSource::Popped ByteSlice::pop_chunk(std::size_t limit) {
  const std::size_t take = std::min(limit, rest_.size());
  if (take == 0) return {};
  Popped out{Bytes::copy_from(rest_.first(take)), 0};
  rest_ = rest_.subspan(take);
  if (rest_.empty()) out.chunks_consumed = 1;
  return out;
}

std::expected<WriteOutcome, StreamWriteError> Send::write(BytesSource& source, std::uint64_t limit) {
  if (state_ != SendStreamState::Ready) return std::unexpected(StreamWriteError::closed_stream());
  if (stop_code_) return std::unexpected(StreamWriteError::stopped(*stop_code_));
  const std::uint64_t budget = max_data_ - std::min(max_data_, pending_.offset());
  if (budget == 0) return std::unexpected(StreamWriteError::blocked());
  limit = std::min(limit, budget);
  WriteOutcome outcome;
  for (;;) {
    auto popped = source.pop_chunk(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
    outcome.chunks += popped.chunks_consumed;
    if (popped.chunk.empty()) break;
    const std::size_t length = popped.chunk.size();
    pending_.write(std::move(popped.chunk));
    outcome.bytes += length;
    limit -= length;
  }
  return outcome;
}

std::expected<void, StreamFinishError> Send::finish() {
  if (stop_code_) return std::unexpected(StreamFinishError::stopped(*stop_code_));
  if (state_ != SendStreamState::Ready) return std::unexpected(StreamFinishError::closed_stream());
  state_ = SendStreamState::DataSent;
  fin_acknowledged_ = false;
  fin_owed_ = true;
  return {};
}

bool Send::reset() {
  if (state_ == SendStreamState::ResetSent) return false;
  state_ = SendStreamState::ResetSent;
  return true;
}

bool Send::increase_max_data(std::uint64_t offset) {
  if (offset <= max_data_ || state_ != SendStreamState::Ready) return false;
  const bool was_blocked = pending_.offset() == max_data_;
  max_data_ = offset;
  return was_blocked;
}

bool Send::try_stop(VarInt error_code) {
  if (stop_code_) return false;
  stop_code_ = error_code;
  return true;
}

bool Send::ack(const frame::StreamMeta& frame) {
  pending_.ack(frame.offsets);
  if (state_ != SendStreamState::DataSent) return false;
  fin_acknowledged_ = fin_acknowledged_ || frame.fin;
  return fin_acknowledged_ && pending_.unacked_total() == 0;
}

bool Send::retransmit(const frame::StreamMeta& frame) {
  if (state_ == SendStreamState::ResetSent) return false;
  fin_owed_ = fin_owed_ || frame.fin;
  pending_.retransmit(frame.offsets);
  return needs_recovery();
}

bool Send::rewind() {
  if (state_ == SendStreamState::ResetSent) return false;
  fin_owed_ = fin_owed_ || fin_transmitted_;
  if (pending_.unacked_total() > 0 || fin_owed_) pending_.rewind();
  return needs_recovery();
}

}  // namespace veltra_proto::connection::streams
