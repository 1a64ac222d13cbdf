#pragma once
// The application's handle on the receiving half of a stream. Dropping it before the end
// of the stream asks the peer to stop sending (STOP_SENDING with code 0).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "platform/bytes.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "veltra/connection/connection_ref.hpp"
#include "veltra_proto/connection/connection_error.hpp"
#include "veltra_proto/connection/streams/assembler.hpp"
#include "veltra_proto/stream_id.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra {

using veltra_proto::StreamId;
using veltra_proto::VarInt;
using veltra_proto::connection::ConnectionError;
using veltra_proto::connection::streams::Chunk;

class ReadError {
 public:
  enum class Kind : std::uint8_t { Reset, ConnectionLost, ClosedStream, IllegalOrderedRead, ZeroRttRejected };

  static ReadError reset(VarInt code) { return ReadError(Kind::Reset, code, std::nullopt); }
  static ReadError connection_lost(ConnectionError error) { return ReadError(Kind::ConnectionLost, {}, std::move(error)); }
  static ReadError closed_stream() { return ReadError(Kind::ClosedStream, {}, std::nullopt); }
  static ReadError illegal_ordered_read() { return ReadError(Kind::IllegalOrderedRead, {}, std::nullopt); }
  static ReadError zero_rtt_rejected() { return ReadError(Kind::ZeroRttRejected, {}, std::nullopt); }

  Kind kind() const { return kind_; }
  VarInt code() const { return code_; }  // Reset: the peer's RESET_STREAM code
  const ConnectionError* source() const { return connection_ ? &*connection_ : nullptr; }
  friend bool operator==(const ReadError&, const ReadError&) = default;

 private:
  ReadError(Kind kind, VarInt code, std::optional<ConnectionError> connection)
      : kind_(kind), code_(code), connection_(std::move(connection)) {}

  Kind kind_;
  VarInt code_;
  std::optional<ConnectionError> connection_;
};

// "stream reset by peer: error 7", "connection lost", "closed stream",
// "ordered read after unordered read", "0-RTT rejected".
std::string to_string(const ReadError& error);
std::string debug_string(const ReadError& error);
std::ostream& operator<<(std::ostream& out, const ReadError& error);

class ReadToEndError {
 public:
  enum class Kind : std::uint8_t { Read, TooLong };

  static ReadToEndError read(ReadError error) { return ReadToEndError(Kind::Read, std::move(error)); }
  static ReadToEndError too_long() { return ReadToEndError(Kind::TooLong, std::nullopt); }

  Kind kind() const { return kind_; }
  // Read: the read's error; none for TooLong.
  const ReadError* source() const { return read_ ? &*read_ : nullptr; }
  friend bool operator==(const ReadToEndError&, const ReadToEndError&) = default;

 private:
  ReadToEndError(Kind kind, std::optional<ReadError> read) : kind_(kind), read_(std::move(read)) {}

  Kind kind_;
  std::optional<ReadError> read_;
};

// "read error: " followed by the read error's text, "stream too long".
std::string to_string(const ReadToEndError& error);
std::string debug_string(const ReadToEndError& error);
std::ostream& operator<<(std::ostream& out, const ReadToEndError& error);

class RecvStream;

namespace recv_stream_detail {
class WaitingRead;

using ReadOutcome = std::expected<std::optional<Chunk>, ReadError>;

// RecvStream::read_chunk's wait. A read that finds data (or the end, or an error) completes
// without suspending and without a coroutine frame of its own; only a read that has to
// wait starts one. Like a task it does nothing until awaited, and may be moved until then;
// dropped while it waits, it withdraws its wake-up registration.
class [[nodiscard]] ReadChunk {
 public:
  ReadChunk(RecvStream& stream, std::size_t max_length, bool ordered) noexcept
      : stream_(&stream), max_length_(max_length), ordered_(ordered) {}
  ReadChunk(ReadChunk&& other) noexcept
      : stream_(other.stream_), max_length_(other.max_length_), ordered_(other.ordered_),
        outcome_(std::move(other.outcome_)), wait_(std::move(other.wait_)) {}
  ReadChunk& operator=(ReadChunk&&) = delete;

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> parent);
  ReadOutcome await_resume();

 private:
  RecvStream* stream_;
  std::size_t max_length_;
  bool ordered_;
  std::optional<ReadOutcome> outcome_;
  // Declared before the awaiter, which must go first: it refers to the wait's frame.
  platform::runtime::Task<ReadOutcome> wait_;
  std::optional<platform::runtime::detail::TaskAwaiter<ReadOutcome>> waiting_;
};

}  // namespace recv_stream_detail

class RecvStream {
 public:
  RecvStream(connection::ConnectionRef connection, StreamId id, bool zero_rtt);
  RecvStream(RecvStream&& other) noexcept;
  RecvStream& operator=(RecvStream&&) = delete;
  ~RecvStream();

  StreamId id() const { return id_; }

  // The next piece of at most max_length bytes with its offset; none at the end of the
  // stream. Reading unordered hands out pieces as they arrive, and is for good. The stream
  // must outlive the read.
  recv_stream_detail::ReadChunk read_chunk(std::size_t max_length, bool ordered) {
    return recv_stream_detail::ReadChunk(*this, max_length, ordered);
  }
  // The whole stream in one buffer, or TooLong as soon as it would exceed size_limit bytes.
  platform::runtime::Task<std::expected<platform::Bytes, ReadToEndError>> read_to_end(std::size_t size_limit) &&;

 private:
  // One read attempt under the connection lock; none when the caller has to wait.
  std::optional<std::expected<std::optional<Chunk>, ReadError>> try_read_chunk(std::size_t max_length, bool ordered);
  // Waits for the reader's wake-up and reads again, until a read does not have to wait;
  // the first attempt (which registered the reader) has been made already.
  platform::runtime::Task<recv_stream_detail::ReadOutcome> wait_for_chunk(std::size_t max_length, bool ordered);
  friend class recv_stream_detail::WaitingRead;
  friend class recv_stream_detail::ReadChunk;
  // A read that was waiting went away: its wake-up registration goes too.
  void withdraw_reader();

  connection::ConnectionRef connection_;
  StreamId id_;
  bool zero_rtt_;
  // The application has seen the end of the stream or its reset.
  bool all_data_read_ = false;
  platform::runtime::Notify reader_wake_;
};

}  // namespace veltra
