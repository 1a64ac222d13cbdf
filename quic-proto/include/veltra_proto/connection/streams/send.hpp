#pragma once
// The sending half of one stream (RFC 9000 §3.1): the send buffer, the peer's stream
// credit, the FIN and reset states and the peer's STOP_SENDING code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/bytes.hpp"
#include "veltra_proto/connection/streams/errors.hpp"
#include "veltra_proto/connection/streams/send_buffer.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto::connection::streams {

inline constexpr std::string_view STREAMS_LOG_TARGET = "veltra_proto::connection::streams";

// Where written bytes come from: owned chunks of at most a requested length, and how many
// of the source's input pieces each call finished.
class BytesSource {
 public:
  struct Popped {
    Bytes chunk;
    std::size_t chunks_consumed = 0;
  };
  virtual Popped pop_chunk(std::size_t limit) = 0;

 protected:
  ~BytesSource() = default;
};

// Where a connection copies the bytes the application writes: blocks of BLOCK_SIZE bytes,
// filled one write after another, so small writes share a block and a stream of writes
// does not allocate and free a buffer per write. A block goes back to a process-wide list
// of idle blocks once no chunk of it is held any more (acknowledged, or the stream gone),
// and the next block is taken from that list. Touched under its connection's lock only;
// the idle list has a lock of its own, as blocks come back from every connection.
class SendChunkPool {
 public:
  static constexpr std::size_t BLOCK_SIZE = 64 * 1024;
  // Idle blocks kept for reuse, for all connections together.
  static constexpr std::size_t MAX_IDLE_BLOCKS = 64;
  // Writes below this size, with no block in use, get a buffer of their own rather than
  // a whole block.
  static constexpr std::size_t SMALL_WRITE = 1024;

  SendChunkPool() = default;
  // A copy (of a whole connection) starts without a block: the block in use stays with the
  // original, which goes on filling it, and chunks already taken from it stay shared.
  SendChunkPool(const SendChunkPool&) : SendChunkPool() {}
  SendChunkPool& operator=(const SendChunkPool&) = delete;

  // A shared copy of the first bytes of `bytes`: all of them, or as many as the current
  // block has room for (never none, for a non-empty input).
  Bytes copy(platform::ByteView bytes);
  // Idle blocks held for reuse now (tests and benchmarks).
  static std::size_t idle_blocks();

 private:
  struct Block;
  std::shared_ptr<Block> current_;
  std::size_t used_ = 0;
};

// The caller's bytes, copied chunk by chunk: into the connection's pooled blocks when a
// pool is given, else into one new shared buffer per call.
class ByteSlice final : public BytesSource {
 public:
  explicit ByteSlice(platform::ByteView bytes, SendChunkPool* pool = nullptr) : rest_(bytes), pool_(pool) {}
  Popped pop_chunk(std::size_t limit) override;

 private:
  platform::ByteView rest_;
  SendChunkPool* pool_;
};

// A chunk the application hands over: taken in slices of its shared storage, never copied.
class SharedChunk final : public BytesSource {
 public:
  explicit SharedChunk(Bytes bytes) : rest_(std::move(bytes)) {}
  Popped pop_chunk(std::size_t limit) override;
  const Bytes& rest() const { return rest_; }

 private:
  Bytes rest_;
};

struct WriteOutcome {
  std::size_t bytes = 0;   // accepted
  std::size_t chunks = 0;  // source pieces fully consumed
  friend bool operator==(const WriteOutcome&, const WriteOutcome&) = default;
};

enum class SendStreamState : std::uint8_t { Ready, DataSent, ResetSent };

class Send {
 public:
  explicit Send(std::uint64_t max_data) : max_data_(max_data) {}

  // Takes bytes from source within limit and the stream's own credit.
  std::expected<WriteOutcome, StreamWriteError> write(BytesSource& source, std::uint64_t limit);
  // The application is done writing: the FIN is owed.
  std::expected<void, StreamFinishError> finish();
  // RESET_STREAM is owed; false when the stream was reset already.
  bool reset();

  // MAX_STREAM_DATA (or transport parameters). True when the stream had been blocked by its
  // own credit and the credit grew.
  bool increase_max_data(std::uint64_t offset);
  // STOP_SENDING: true when this is the first one.
  bool try_stop(VarInt error_code);
  // A STREAM frame of this stream was acknowledged; true when the stream is complete.
  bool ack(const frame::StreamMeta& frame);
  // A STREAM frame was declared lost; true when the stream now has something to re-send.
  bool retransmit(const frame::StreamMeta& frame);
  // Everything sent goes out again (0-RTT data after a Retry); true when the stream now has
  // something to re-send.
  bool rewind();

  // Data, a lost range or the FIN still to send.
  bool is_pending() const { return pending_.has_unsent() || pending_.has_retransmits() || fin_owed_; }
  // Something already sent once must go again: the recovery lane.
  bool needs_recovery() const { return pending_.has_resend() || (fin_owed_ && fin_transmitted_); }
  // Ready, unstopped and below its credit: a write could take a byte.
  bool writable() const {
    return state_ == SendStreamState::Ready && !stop_code_ && pending_.offset() < max_data_;
  }

  // Notes a frame [.., end) with fin that was written for this stream.
  void on_frame_written(bool fin) {
    fin_transmitted_ = fin_transmitted_ || fin;
    if (fin) fin_owed_ = false;
  }

  SendBuffer& pending() { return pending_; }
  const SendBuffer& pending() const { return pending_; }
  SendStreamState state() const { return state_; }
  bool fin_acknowledged() const { return fin_acknowledged_; }
  std::optional<VarInt> stop_code() const { return stop_code_; }
  std::uint64_t max_data() const { return max_data_; }
  std::int32_t priority() const { return priority_; }
  void set_priority(std::int32_t priority) { priority_ = priority; }
  bool fin_owed() const { return fin_owed_; }
  bool fin_transmitted() const { return fin_transmitted_; }
  bool waiting_on_connection() const { return waiting_on_connection_; }
  void set_waiting_on_connection(bool waiting) { waiting_on_connection_ = waiting; }

 private:
  std::optional<VarInt> stop_code_;
  SendBuffer pending_;
  std::uint64_t max_data_;
  std::int32_t priority_ = 0;
  bool fin_owed_ = false;
  bool fin_transmitted_ = false;
  bool waiting_on_connection_ = false;
  SendStreamState state_ = SendStreamState::Ready;
  bool fin_acknowledged_ = false;  // DataSent
};

}  // namespace veltra_proto::connection::streams
