#include "veltra/connection/recv_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "inner.hpp"

namespace veltra {

namespace recv_stream_detail {

using veltra_proto::connection::streams::StreamReadableError;
using veltra_proto::connection::streams::StreamReadError;

// Dropped while its read waits, a read takes its wake-up registration with it.
class WaitingRead {
 public:
  explicit WaitingRead(RecvStream& stream) : stream_(stream) {}
  WaitingRead(const WaitingRead&) = delete;
  WaitingRead& operator=(const WaitingRead&) = delete;
  ~WaitingRead();

  bool waiting = false;

 private:
  RecvStream& stream_;
};

}  // namespace recv_stream_detail

std::string to_string(const ReadError& error) {
  switch (error.kind()) {
    case ReadError::Kind::Reset: return "stream reset by peer: error " + std::to_string(error.code().into_inner());
    case ReadError::Kind::ConnectionLost: return "connection lost";
    case ReadError::Kind::ClosedStream: return "closed stream";
    case ReadError::Kind::IllegalOrderedRead: return "ordered read after unordered read";
    case ReadError::Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return {};
}

std::string debug_string(const ReadError& error) {
  switch (error.kind()) {
    case ReadError::Kind::Reset: return "Reset(" + std::to_string(error.code().into_inner()) + ")";
    case ReadError::Kind::ConnectionLost:
      return "ConnectionLost(" + veltra_proto::connection::debug_string(*error.source()) + ")";
    case ReadError::Kind::ClosedStream: return "ClosedStream";
    case ReadError::Kind::IllegalOrderedRead: return "IllegalOrderedRead";
    case ReadError::Kind::ZeroRttRejected: return "ZeroRttRejected";
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const ReadError& error) { return out << debug_string(error); }

std::string to_string(const ReadToEndError& error) {
  if (error.kind() == ReadToEndError::Kind::TooLong) return "stream too long";
  return "read error: " + to_string(*error.source());
}

std::string debug_string(const ReadToEndError& error) {
  if (error.kind() == ReadToEndError::Kind::TooLong) return "TooLong";
  return "Read(" + debug_string(*error.source()) + ")";
}

std::ostream& operator<<(std::ostream& out, const ReadToEndError& error) { return out << debug_string(error); }

RecvStream::RecvStream(connection::ConnectionRef connection, StreamId id, bool zero_rtt)
    : connection_(std::move(connection)), id_(id), zero_rtt_(zero_rtt) {}

RecvStream::RecvStream(RecvStream&& other) noexcept = default;

RecvStream::~RecvStream() {
  if (!connection_ || all_data_read_) return;
  std::lock_guard lock(connection_->mutex);
  connection::State& state = connection_->state;
  state.blocked_readers.erase(id_);
  if (state.error || state.zero_rtt_rejected(zero_rtt_)) return;
  if (state.inner->recv_stream(id_).stop(VarInt())) state.wake();
}

void RecvStream::withdraw_reader() {
  std::lock_guard lock(connection_->mutex);
  connection_->state.blocked_readers.erase(id_);
}

recv_stream_detail::WaitingRead::~WaitingRead() {
  if (waiting) stream_.withdraw_reader();
}

std::optional<std::expected<std::optional<Chunk>, ReadError>> RecvStream::try_read_chunk(std::size_t max_length,
                                                                                         bool ordered) {
  using Outcome = std::expected<std::optional<Chunk>, ReadError>;
  if (all_data_read_) return Outcome();
  std::lock_guard lock(connection_->mutex);
  connection::State& state = connection_->state;
  if (state.zero_rtt_rejected(zero_rtt_)) return std::unexpected(ReadError::zero_rtt_rejected());
  auto chunks = state.inner->recv_stream(id_).read(ordered);
  if (!chunks) {
    if (chunks.error() == recv_stream_detail::StreamReadableError::IllegalOrderedRead) {
      return std::unexpected(ReadError::illegal_ordered_read());
    }
    return std::unexpected(ReadError::closed_stream());
  }
  auto next = chunks->next(max_length);
  if (chunks->finalize()) state.wake();  // new credit to send
  if (next) {
    if (!*next) all_data_read_ = true;
    return Outcome(std::move(*next));
  }
  if (next.error().kind == recv_stream_detail::StreamReadError::Kind::Reset) {
    all_data_read_ = true;
    return std::unexpected(ReadError::reset(next.error().error_code));
  }
  if (state.error) return std::unexpected(ReadError::connection_lost(*state.error));
  state.blocked_readers.insert_or_assign(id_, reader_wake_);
  return std::nullopt;
}

platform::runtime::Task<recv_stream_detail::ReadOutcome> RecvStream::wait_for_chunk(std::size_t max_length,
                                                                                  bool ordered) {
  recv_stream_detail::WaitingRead read(*this);
  read.waiting = true;
  for (;;) {
    co_await reader_wake_.notified();
    auto outcome = try_read_chunk(max_length, ordered);
    if (outcome) {
      read.waiting = false;
      co_return std::move(*outcome);
    }
  }
}

bool recv_stream_detail::ReadChunk::await_ready() {
  outcome_ = stream_->try_read_chunk(max_length_, ordered_);
  return outcome_.has_value();
}

bool recv_stream_detail::ReadChunk::await_suspend(std::coroutine_handle<> parent) {
  try {
    wait_ = stream_->wait_for_chunk(max_length_, ordered_);
  } catch (...) {
    stream_->withdraw_reader();  // the attempt in await_ready registered the reader
    throw;
  }
  return waiting_.emplace(wait_.handle()).await_suspend(parent);
}

recv_stream_detail::ReadOutcome recv_stream_detail::ReadChunk::await_resume() {
  if (outcome_) return std::move(*outcome_);
  return waiting_->await_resume();
}

namespace recv_stream_detail {

platform::runtime::Task<std::expected<platform::Bytes, ReadToEndError>> read_to_end(RecvStream stream,
                                                                                    std::size_t size_limit) {
  std::vector<Chunk> chunks;
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = 0;
  for (;;) {
    auto read = co_await stream.read_chunk(std::numeric_limits<std::size_t>::max(), /*ordered=*/false);
    if (!read) co_return std::unexpected(ReadToEndError::read(std::move(read.error())));
    if (!*read) break;
    Chunk& chunk = **read;
    lowest = std::min(lowest, chunk.offset);
    const std::uint64_t chunk_end = chunk.offset + chunk.bytes.size();
    if (chunk_end - lowest > size_limit) co_return std::unexpected(ReadToEndError::too_long());
    end = std::max(end, chunk_end);
    chunks.push_back(std::move(chunk));
  }
  if (end == 0) co_return platform::Bytes();
  std::vector<std::uint8_t> buffer(end - lowest);
  for (const Chunk& chunk : chunks) {
    if (!chunk.bytes.empty()) std::memcpy(buffer.data() + (chunk.offset - lowest), chunk.bytes.data(), chunk.bytes.size());
  }
  co_return platform::Bytes::from_vector(std::move(buffer));
}

}  // namespace recv_stream_detail

platform::runtime::Task<std::expected<platform::Bytes, ReadToEndError>> RecvStream::read_to_end(
    std::size_t size_limit) && {
  return recv_stream_detail::read_to_end(std::move(*this), size_limit);
}

}  // namespace veltra
