#pragma once
// The application's operations on one stream, each a short-lived handle over the stream
// set (taken under the connection's lock): writing, finishing, resetting and prioritising
// a send stream; reading and stopping a receive stream.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/bytes.hpp"
#include "veltra_proto/connection/spaces/retransmits.hpp"
#include "veltra_proto/connection/streams/errors.hpp"
#include "veltra_proto/connection/streams/state.hpp"

namespace veltra_proto::connection::streams {

class SendStream {
 public:
  // pending is the Data space's owed frames; connection_closed means closed, draining or
  // drained.
  SendStream(StreamId id, StreamsState& state, spaces::Retransmits& pending, bool connection_closed)
      : id_(id), state_(state), pending_(pending), connection_closed_(connection_closed) {}

  // Copies what it accepts of bytes.
  std::expected<WriteOutcome, StreamWriteError> write(platform::ByteView bytes);
  // Keeps what it accepts of bytes by sharing its storage, without copying.
  std::expected<WriteOutcome, StreamWriteError> write_shared(const platform::Bytes& bytes);
  std::expected<WriteOutcome, StreamWriteError> write_from(BytesSource& source);
  std::expected<void, StreamFinishError> finish();
  // RESET_STREAM with error_code; the final size is what was written.
  std::expected<void, ClosedStream> reset(VarInt error_code);
  // Larger is sent first; a queued stream keeps its place until it is queued again.
  std::expected<void, ClosedStream> set_priority(std::int32_t priority);
  // The peer's STOP_SENDING code, if it sent one.
  std::expected<std::optional<VarInt>, ClosedStream> stopped();

 private:
  StreamId id_;
  StreamsState& state_;
  spaces::Retransmits& pending_;
  bool connection_closed_;
};

// A read in progress: holds the stream's receive record until finalized (or destroyed),
// then returns credit and puts the record back.
class Chunks {
 public:
  Chunks(Chunks&& other) noexcept;
  Chunks& operator=(Chunks&&) = delete;
  ~Chunks();

  // The next piece of at most max_length bytes. None: the stream is finished.
  std::expected<std::optional<Chunk>, StreamReadError> next(std::size_t max_length);
  // Ends the read: credit and MAX_STREAMS/MAX_STREAM_DATA/MAX_DATA as due.
  TransmitHint finalize();

 private:
  friend class RecvStream;
  enum class ReadState : std::uint8_t { Readable, Reset, Finished, Completed };
  Chunks(StreamId id, bool ordered, StreamsState& state, spaces::Retransmits& pending,
         std::unique_ptr<Recv> recv)
      : id_(id), ordered_(ordered), state_(&state), pending_(&pending), recv_(std::move(recv)) {}

  StreamId id_;
  bool ordered_;
  StreamsState* state_;
  spaces::Retransmits* pending_;
  std::unique_ptr<Recv> recv_;
  ReadState read_state_ = ReadState::Readable;
  VarInt reset_code_;
  std::uint64_t read_ = 0;
};

class RecvStream {
 public:
  RecvStream(StreamId id, StreamsState& state, spaces::Retransmits& pending)
      : id_(id), state_(state), pending_(pending) {}

  // Starts a read. Reading unordered is for good: an ordered read after it fails, and
  // leaves the stream as it was.
  std::expected<Chunks, StreamReadableError> read(bool ordered);
  // The application reads no more: STOP_SENDING with error_code when still receiving.
  std::expected<void, ClosedStream> stop(VarInt error_code);

 private:
  StreamId id_;
  StreamsState& state_;
  spaces::Retransmits& pending_;
};

}  // namespace veltra_proto::connection::streams
