#pragma once
// The application's handle on the sending half of a stream. Writes are paced: a write that
// the connection cannot take now (flow control, or write admission while the pacer holds
// data back) waits until the connection driver hands the stream budget, oldest writer first.
//
// Dropping a SendStream finishes the stream (or, when the peer stopped it, resets it with
// the peer's code). Dropping a waiting write_all abandons it: the bytes it already handed
// over stay written, the rest is not.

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
#include "veltra_proto/connection/streams/errors.hpp"
#include "veltra_proto/connection/transmission_observation/transmission_observation.hpp"
#include "veltra_proto/stream_id.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra {

using veltra_proto::StreamId;
using veltra_proto::VarInt;
using veltra_proto::connection::ConnectionError;
using veltra_proto::connection::streams::ClosedStream;

class WriteError {
 public:
  enum class Kind : std::uint8_t { Stopped, ConnectionLost, ClosedStream, ZeroRttRejected };

  static WriteError stopped(VarInt code) { return WriteError(Kind::Stopped, code, std::nullopt); }
  static WriteError connection_lost(ConnectionError error) { return WriteError(Kind::ConnectionLost, {}, std::move(error)); }
  static WriteError closed_stream() { return WriteError(Kind::ClosedStream, {}, std::nullopt); }
  static WriteError zero_rtt_rejected() { return WriteError(Kind::ZeroRttRejected, {}, std::nullopt); }

  Kind kind() const { return kind_; }
  VarInt code() const { return code_; }  // Stopped: the peer's STOP_SENDING code
  // ConnectionLost: why the connection ended; none otherwise.
  const ConnectionError* source() const { return connection_ ? &*connection_ : nullptr; }

  friend bool operator==(const WriteError&, const WriteError&) = default;

 private:
  WriteError(Kind kind, VarInt code, std::optional<ConnectionError> connection)
      : kind_(kind), code_(code), connection_(std::move(connection)) {}

  Kind kind_;
  VarInt code_;
  std::optional<ConnectionError> connection_;
};

// "sending stopped by peer: error 7", "connection lost", "closed stream", "0-RTT rejected".
std::string to_string(const WriteError& error);
// "Stopped(7)", "ConnectionLost(TimedOut)", "ClosedStream", "ZeroRttRejected".
std::string debug_string(const WriteError& error);
std::ostream& operator<<(std::ostream& out, const WriteError& error);

// Why the stopped check could not answer.
class StoppedError {
 public:
  enum class Kind : std::uint8_t { ConnectionLost, ZeroRttRejected };

  static StoppedError connection_lost(ConnectionError error) { return StoppedError(Kind::ConnectionLost, std::move(error)); }
  static StoppedError zero_rtt_rejected() { return StoppedError(Kind::ZeroRttRejected, std::nullopt); }

  Kind kind() const { return kind_; }
  const ConnectionError* source() const { return connection_ ? &*connection_ : nullptr; }
  friend bool operator==(const StoppedError&, const StoppedError&) = default;

 private:
  StoppedError(Kind kind, std::optional<ConnectionError> connection) : kind_(kind), connection_(std::move(connection)) {}

  Kind kind_;
  std::optional<ConnectionError> connection_;
};

// "connection lost", "0-RTT rejected".
std::string to_string(const StoppedError& error);

class SendStream {
 public:
  SendStream(connection::ConnectionRef connection, StreamId id, bool zero_rtt);
  SendStream(SendStream&& other) noexcept = default;
  SendStream& operator=(SendStream&&) = delete;
  ~SendStream();

  StreamId id() const { return id_; }

  // Completes once every byte of `data` has been taken by the stream. `data` must stay valid
  // until then. The task holds what it needs of the stream, so the handle may move meanwhile.
  platform::runtime::Task<std::expected<void, WriteError>> write_all(platform::ByteView data) const;
  // The same for a chunk whose shared storage the stream keeps until the peer has it: no
  // byte is copied, and `data` may be dropped at once.
  platform::runtime::Task<std::expected<void, WriteError>> write_chunk(platform::Bytes data) const;
  // No more data: the FIN is sent after what was written. Succeeds also when the peer has
  // stopped the stream.
  std::expected<void, ClosedStream> finish();
  std::expected<void, ClosedStream> reset(VarInt error_code);
  // Larger goes first.
  std::expected<void, ClosedStream> set_priority(std::int32_t priority);
  // Starts recording this stream's transmission; the generation collects the result through
  // Connection::take_stream_transmission.
  std::expected<std::uint64_t, veltra_proto::connection::transmission_observation::TransmissionObservationError>
  observe_transmission();
  // Waits until the peer stops the stream (its code) or the stream ends without being
  // stopped (no code).
  platform::runtime::Task<std::expected<std::optional<VarInt>, StoppedError>> stopped() const;

 private:
  connection::ConnectionRef connection_;
  StreamId id_;
  bool zero_rtt_;
  // Woken when the connection hands this stream write budget; a wake that comes before the
  // writer waits is kept, so none is lost.
  platform::runtime::Notify writer_wake_;
};

}  // namespace veltra
