#include "veltra_proto/connection/streams/send.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace veltra_proto::connection::streams {

namespace send_chunk_pool_detail {

// Storage of idle blocks, shared by every pool.
class IdleBlocks {
 public:
  std::unique_ptr<std::uint8_t[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto block = std::move(idle_.back());
        idle_.pop_back();
        return block;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(SendChunkPool::BLOCK_SIZE);
  }

  void give_back(std::unique_ptr<std::uint8_t[]> block) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < SendChunkPool::MAX_IDLE_BLOCKS) idle_.push_back(std::move(block));
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
};

// Never destroyed: blocks may come back while static objects are torn down.
IdleBlocks& idle_blocks() {
  static auto* blocks = new IdleBlocks;
  return *blocks;
}

}  // namespace send_chunk_pool_detail

// The storage goes back to the idle list when the last chunk of it is released.
struct SendChunkPool::Block {
  Block() : storage(send_chunk_pool_detail::idle_blocks().take()) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { send_chunk_pool_detail::idle_blocks().give_back(std::move(storage)); }
  std::unique_ptr<std::uint8_t[]> storage;
};

Bytes SendChunkPool::copy(platform::ByteView bytes) {
  if (bytes.empty()) return {};
  // Nobody holds a chunk of the current block any more: it is filled from the start again.
  if (current_ && current_.use_count() == 1) used_ = 0;
  if (current_ && used_ == BLOCK_SIZE) current_.reset();
  if (!current_) {
    if (bytes.size() < SMALL_WRITE) return Bytes::copy_from(bytes);
    current_ = std::make_shared<Block>();
    used_ = 0;
  }
  const std::size_t take = std::min(bytes.size(), BLOCK_SIZE - used_);
  std::uint8_t* at = current_->storage.get() + used_;
  std::memcpy(at, bytes.data(), take);
  used_ += take;
  return Bytes::share(current_, platform::ByteView(at, take));
}

std::size_t SendChunkPool::idle_blocks() { return send_chunk_pool_detail::idle_blocks().size(); }

BytesSource::Popped ByteSlice::pop_chunk(std::size_t limit) {
  const std::size_t take = std::min(limit, rest_.size());
  if (take == 0) return {};
  Popped out{pool_ != nullptr ? pool_->copy(rest_.first(take)) : Bytes::copy_from(rest_.first(take)), 0};
  rest_ = rest_.subspan(out.chunk.size());
  if (rest_.empty()) out.chunks_consumed = 1;
  return out;
}

BytesSource::Popped SharedChunk::pop_chunk(std::size_t limit) {
  const std::size_t take = std::min(limit, rest_.size());
  if (take == 0) return {};
  Popped out;
  if (take == rest_.size()) {
    out.chunk = std::exchange(rest_, Bytes());
    out.chunks_consumed = 1;
    return out;
  }
  out.chunk = *rest_.slice(0, take);
  rest_ = *rest_.slice_from(take);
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
