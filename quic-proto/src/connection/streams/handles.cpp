#include "veltra_proto/connection/streams/handles.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/log.hpp"

namespace veltra_proto::connection::streams {

std::expected<WriteOutcome, StreamWriteError> SendStream::write(platform::ByteView bytes) {
  ByteSlice source(bytes, &state_.chunk_pool_);
  return write_from(source);
}

std::expected<WriteOutcome, StreamWriteError> SendStream::write_shared(const platform::Bytes& bytes) {
  SharedChunk source(bytes);
  return write_from(source);
}

std::expected<WriteOutcome, StreamWriteError> SendStream::write_from(BytesSource& source) {
  if (connection_closed_) {
    VLOG_TRACE(STREAMS_LOG_TARGET, "write blocked; connection draining", {"self.id", id_.value()});
    return std::unexpected(StreamWriteError::blocked());
  }
  StreamsState& s = state_;
  const std::uint64_t connection_limit = s.write_limit();
  std::optional<unsent_admission::UnsentAdmission>& admission = s.admission_;
  const std::uint64_t allowance = admission ? admission->allowance() : connection_limit;
  const std::uint64_t limit = std::min(connection_limit, allowance);
  Send* send = s.send_record_for(id_);
  if (send == nullptr) return std::unexpected(StreamWriteError::closed_stream());

  bool blocked = limit == 0;
  if (admission) {
    if (send->state() != SendStreamState::Ready) return std::unexpected(StreamWriteError::closed_stream());
    if (const auto code = send->stop_code()) return std::unexpected(StreamWriteError::stopped(*code));
    if (blocked) {
      admission->on_write_refused(s.data_sent_ == s.max_data_, s.unacknowledged_bytes_ >= s.send_window_,
                                  connection_limit);
    }
  }
  if (blocked) {
    VLOG_TRACE(STREAMS_LOG_TARGET, "write blocked by connection-level flow control or send window",
               {"stream", id_.value()}, {"max_data", s.max_data_}, {"data_sent", s.data_sent_});
    send->set_waiting_on_connection(true);
    // Held back by the admission budget alone: it waits for pacing credit.
    s.blocked_.push(id_, admission && connection_limit > 0 && send->pending().offset() < send->max_data());
    return std::unexpected(StreamWriteError::blocked());
  }

  const bool was_pending = send->is_pending();
  auto outcome = send->write(source, limit);
  if (!outcome) return outcome;
  send->set_waiting_on_connection(false);
  s.blocked_.remove(id_);
  s.data_sent_ += outcome->bytes;
  s.unacknowledged_bytes_ += outcome->bytes;
  if (admission) admission->on_write_accepted(outcome->bytes, allowance, connection_limit);
  VLOG_TRACE(STREAMS_LOG_TARGET, "wrote " + std::to_string(outcome->bytes) + " bytes",
             {"stream", id_.value()});
  if (!was_pending && send->is_pending()) s.queue_pending(id_, *send);
  return outcome;
}

std::expected<void, StreamFinishError> SendStream::finish() {
  Send* send = state_.send_record_for(id_);
  if (send == nullptr) return std::unexpected(StreamFinishError::closed_stream());
  const bool was_pending = send->is_pending();
  if (auto finished = send->finish(); !finished) return finished;
  send->set_waiting_on_connection(false);
  state_.blocked_.remove(id_);
  if (!was_pending) state_.queue_pending(id_, *send);
  return {};
}

std::expected<void, ClosedStream> SendStream::reset(VarInt error_code) {
  Send* send = state_.send_record_for(id_);
  if (send == nullptr || send->state() == SendStreamState::ResetSent) return std::unexpected(ClosedStream{});
  // Reset data is never acknowledged: it leaves the send window now. The peer's credit
  // stays spent, as the final size is what was written.
  state_.unacknowledged_bytes_ -= std::min(state_.unacknowledged_bytes_, send->pending().unacked_bytes());
  state_.discard_never_sent(*send);
  send->reset();
  send->set_waiting_on_connection(false);
  state_.blocked_.remove(id_);
  state_.pending_.remove(id_);
  pending_.reset_stream.emplace_back(id_, error_code);
  return {};
}

std::expected<void, ClosedStream> SendStream::set_priority(std::int32_t priority) {
  Send* send = state_.send_record_for(id_);
  if (send == nullptr) return std::unexpected(ClosedStream{});
  send->set_priority(priority);
  return {};
}

std::expected<std::optional<VarInt>, ClosedStream> SendStream::stopped() {
  if (!state_.has_send_entry(id_)) return std::unexpected(ClosedStream{});
  const Send* send = state_.send_record(id_);
  return send ? send->stop_code() : std::nullopt;
}

std::expected<Chunks, StreamReadableError> RecvStream::read(bool ordered) {
  auto found = state_.recv_.find(id_);
  if (found == state_.recv_.end()) return std::unexpected(StreamReadableError::ClosedStream);
  Recv* recv = state_.recv_record_for(found->second);
  if (recv->stopped()) return std::unexpected(StreamReadableError::ClosedStream);
  if (recv->assembler().ensure_ordering(ordered)) {
    // The stream stays as it was, so its unread bytes still return credit later.
    return std::unexpected(StreamReadableError::IllegalOrderedRead);
  }
  std::unique_ptr<Recv> record = std::move(found->second.record);
  state_.recv_.erase(found);
  return Chunks(id_, ordered, state_, pending_, std::move(record));
}

std::expected<void, ClosedStream> RecvStream::stop(VarInt error_code) {
  auto found = state_.recv_.find(id_);
  if (found == state_.recv_.end()) return std::unexpected(ClosedStream{});
  Recv* recv = state_.recv_record_for(found->second);
  auto stopped = recv->stop();
  if (!stopped) return std::unexpected(stopped.error());
  pending_.max_stream_data.erase(id_);
  if (stopped->send_stop_sending) pending_.stop_sending.push_back({id_, error_code});
  if (recv->final_size()) state_.free_recv(id_, std::move(found->second.record));
  if (state_.return_read_credit(stopped->read_credits)) pending_.max_data = true;
  return {};
}

Chunks::Chunks(Chunks&& other) noexcept
    : id_(other.id_),
      ordered_(other.ordered_),
      state_(other.state_),
      pending_(other.pending_),
      recv_(std::move(other.recv_)),
      read_state_(std::exchange(other.read_state_, ReadState::Completed)),
      reset_code_(other.reset_code_),
      read_(other.read_) {}

Chunks::~Chunks() {
  finalize();
}

std::expected<std::optional<Chunk>, StreamReadError> Chunks::next(std::size_t max_length) {
  switch (read_state_) {
    case ReadState::Reset: return std::unexpected(StreamReadError::reset(reset_code_));
    case ReadState::Finished: return std::nullopt;
    case ReadState::Completed: std::abort();  // a finalized read is over
    case ReadState::Readable: break;
  }
  if (auto chunk = recv_->assembler().read(max_length, ordered_)) {
    read_ += chunk->bytes.size();
    return chunk;
  }
  const RecvState& recv_state = recv_->state();
  if (recv_state.kind == RecvState::Kind::ResetRecvd) {
    read_state_ = ReadState::Reset;
    reset_code_ = recv_state.error_code;
    state_->free_recv(id_, std::move(recv_));
    return std::unexpected(StreamReadError::reset(reset_code_));
  }
  const auto final_size = recv_->final_size();
  if (final_size && *final_size == recv_->end() && *final_size == recv_->assembler().bytes_consumed()) {
    read_state_ = ReadState::Finished;
    state_->free_recv(id_, std::move(recv_));
    return std::nullopt;
  }
  return std::unexpected(StreamReadError::blocked());
}

TransmitHint Chunks::finalize() {
  if (read_state_ == ReadState::Completed) return false;
  const bool readable = read_state_ == ReadState::Readable;
  read_state_ = ReadState::Completed;
  StreamsState& s = *state_;
  bool hint = false;
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    const std::size_t d = StreamsState::index(dir);
    if (s.peer_stream_limit_[d] - s.announced_peer_limit_[d] > s.peer_concurrency_limit_[d] / 8) {
      pending_->max_stream_id[d] = true;
      hint = true;
    }
  }
  if (readable) {
    if (recv_->should_announce_stream_data(s.stream_receive_window_)) {
      pending_->max_stream_data.insert(id_);
      hint = true;
    }
    s.recv_.emplace(id_, StreamsState::RecvSlot{std::move(recv_), true});
  }
  if (s.return_read_credit(read_)) {
    pending_->max_data = true;
    hint = true;
  }
  return hint;
}

}  // namespace veltra_proto::connection::streams
