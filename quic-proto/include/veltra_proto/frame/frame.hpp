#pragma once
// Decoded QUIC frames and their encoders. Data fields (stream, crypto, datagram, token,
// close reason, ACK ranges) are slices of the received payload, shared without copying.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "veltra_proto/coding.hpp"
#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/frame_type.hpp"
#include "veltra_proto/range_set/array_range_set.hpp"
#include "veltra_proto/stream_id.hpp"
#include "veltra_proto/transport_error.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto::frame {

using platform::Bytes;

// Space a writer reserves before starting a frame: the type byte, 8 bytes per integer and
// the fixed parts. A writer starts a frame only while the packet length plus the bound
// stays below the packet's size limit.
inline constexpr std::size_t RESET_STREAM_SIZE_BOUND = 1 + 8 + 8 + 8;
inline constexpr std::size_t STOP_SENDING_SIZE_BOUND = 1 + 8 + 8;
inline constexpr std::size_t MAX_DATA_SIZE_BOUND = 1 + 8;
inline constexpr std::size_t MAX_STREAM_DATA_SIZE_BOUND = 1 + 8 + 8;
inline constexpr std::size_t MAX_STREAMS_SIZE_BOUND = 1 + 8;
inline constexpr std::size_t RETIRE_CONNECTION_ID_SIZE_BOUND = 1 + 8;
inline constexpr std::size_t NEW_CONNECTION_ID_SIZE_BOUND = 1 + 8 + 8 + 1 + 20 + 16;
inline constexpr std::size_t CRYPTO_HEADER_SIZE_BOUND = 1 + 8 + 8;
inline constexpr std::size_t DATAGRAM_HEADER_SIZE_BOUND = 1 + 8;
// A close frame is attempted only when more than this many bytes remain.
inline constexpr std::size_t CLOSE_MIN_SPACE = 25;

using ResetTokenBytes = std::array<std::uint8_t, 16>;

struct Padding {
  friend bool operator==(Padding, Padding) = default;
};
struct Ping {
  friend bool operator==(Ping, Ping) = default;
};
struct ImmediateAck {
  friend bool operator==(ImmediateAck, ImmediateAck) = default;
};
struct HandshakeDone {
  friend bool operator==(HandshakeDone, HandshakeDone) = default;
};

struct EcnCounts {
  std::uint64_t ect0 = 0;
  std::uint64_t ect1 = 0;
  std::uint64_t ce = 0;
  friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};

// Walks the validated range section of an ACK frame, yielding half-open ranges of
// acknowledged packet numbers from the highest down.
class AckIter {
 public:
  AckIter(std::uint64_t largest, ByteView ranges) : largest_(largest), cursor_(ranges) {}
  std::optional<Range> next();

 private:
  std::uint64_t largest_;
  Cursor cursor_;
  bool first_ = true;
};

struct Ack {
  std::uint64_t largest = 0;
  // In the peer's ACK-delay units.
  std::uint64_t delay = 0;
  // The first ACK range and the gap/length pairs, validated but not decoded.
  Bytes additional;
  std::optional<EcnCounts> ecn;

  AckIter iter() const { return AckIter(largest, additional.view()); }

  // Writes an ACK (or ACK_ECN with counts) for a non-empty set of packet-number ranges.
  static void encode(std::uint64_t delay, const ArrayRangeSet& ranges, const EcnCounts* ecn,
                     std::vector<std::uint8_t>& out);

  friend bool operator==(const Ack&, const Ack&) = default;
};

struct ResetStream {
  StreamId id;
  VarInt error_code;
  std::uint64_t final_offset = 0;
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const ResetStream&, const ResetStream&) = default;
};

struct StopSending {
  StreamId id;
  VarInt error_code;
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const StopSending&, const StopSending&) = default;
};

struct Crypto {
  std::uint64_t offset = 0;
  Bytes data;
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const Crypto&, const Crypto&) = default;
};

struct NewToken {
  Bytes token;
  friend bool operator==(const NewToken&, const NewToken&) = default;
};

struct Stream {
  StreamId id;
  std::uint64_t offset = 0;
  bool fin = false;
  Bytes data;
  friend bool operator==(const Stream&, const Stream&) = default;
};

// The header of a STREAM frame whose data the caller writes after it.
struct StreamMeta {
  StreamId id;
  Range offsets;
  bool fin = false;
  void encode(bool length, std::vector<std::uint8_t>& out) const;
};

struct MaxData {
  VarInt value;
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const MaxData&, const MaxData&) = default;
};
struct MaxStreamData {
  StreamId id;
  std::uint64_t offset = 0;
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const MaxStreamData&, const MaxStreamData&) = default;
};
struct MaxStreams {
  Dir dir = Dir::Bi;
  std::uint64_t count = 0;
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const MaxStreams&, const MaxStreams&) = default;
};
struct DataBlocked {
  std::uint64_t offset = 0;
  friend bool operator==(const DataBlocked&, const DataBlocked&) = default;
};
struct StreamDataBlocked {
  StreamId id;
  std::uint64_t offset = 0;
  friend bool operator==(const StreamDataBlocked&, const StreamDataBlocked&) = default;
};
struct StreamsBlocked {
  Dir dir = Dir::Bi;
  std::uint64_t limit = 0;
  friend bool operator==(const StreamsBlocked&, const StreamsBlocked&) = default;
};

struct NewConnectionId {
  std::uint64_t sequence = 0;
  std::uint64_t retire_prior_to = 0;
  ConnectionId id;
  ResetTokenBytes reset_token{};
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const NewConnectionId&, const NewConnectionId&) = default;
};

struct RetireConnectionId {
  std::uint64_t sequence = 0;
  friend bool operator==(const RetireConnectionId&, const RetireConnectionId&) = default;
};

struct PathChallenge {
  std::uint64_t value = 0;
  friend bool operator==(const PathChallenge&, const PathChallenge&) = default;
};
struct PathResponse {
  std::uint64_t value = 0;
  friend bool operator==(const PathResponse&, const PathResponse&) = default;
};

struct ConnectionClose {
  transport_error::Code error_code;
  std::optional<FrameType> frame_type;
  Bytes reason;
  // Writes the frame within max_len bytes, cutting the reason to fit.
  void encode(std::vector<std::uint8_t>& out, std::size_t max_len) const;
  friend bool operator==(const ConnectionClose&, const ConnectionClose&) = default;
};

struct ApplicationClose {
  VarInt error_code;
  Bytes reason;
  void encode(std::vector<std::uint8_t>& out, std::size_t max_len) const;
  friend bool operator==(const ApplicationClose&, const ApplicationClose&) = default;
};

using Close = std::variant<ConnectionClose, ApplicationClose>;
void encode(const Close& close, std::vector<std::uint8_t>& out, std::size_t max_len);

struct Datagram {
  Bytes data;
  // Without a length the datagram runs to the end of the packet.
  void encode(bool length, std::vector<std::uint8_t>& out) const;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

struct AckFrequency {
  VarInt sequence;
  VarInt ack_eliciting_threshold;
  VarInt request_max_ack_delay;  // microseconds
  VarInt reordering_threshold;
  friend bool operator==(const AckFrequency&, const AckFrequency&) = default;
};

using FrameVariant =
    std::variant<Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream, MaxData, MaxStreamData,
                 MaxStreams, DataBlocked, StreamDataBlocked, StreamsBlocked, NewConnectionId, RetireConnectionId,
                 PathChallenge, PathResponse, Close, Datagram, AckFrequency, ImmediateAck, HandshakeDone>;

class Frame : public FrameVariant {
 public:
  using FrameVariant::FrameVariant;

  // The type used in statistics, logs and error reports.
  FrameType ty() const;
  // Everything but PADDING, ACK and the close frames.
  bool is_ack_eliciting() const;
  // PADDING, NEW_CONNECTION_ID, PATH_CHALLENGE and PATH_RESPONSE (RFC 9000 §9.1).
  bool is_probing() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(static_cast<const FrameVariant*>(this));
  }
};

// The error of a frame that does not parse. reason is one of "unexpected end",
// "invalid frame ID" and "malformed".
struct InvalidFrame {
  std::optional<FrameType> ty;
  std::string_view reason;
  friend bool operator==(const InvalidFrame&, const InvalidFrame&) = default;
};

inline constexpr std::string_view REASON_UNEXPECTED_END = "unexpected end";
inline constexpr std::string_view REASON_INVALID_FRAME_ID = "invalid frame ID";
inline constexpr std::string_view REASON_MALFORMED = "malformed";

// FRAME_ENCODING_ERROR naming the offending frame type.
TransportError to_transport_error(const InvalidFrame& error);

// Checks an ACK frame's range section (RFC 9000 §19.3.1) and returns its length in bytes.
std::expected<std::size_t, InvalidFrame> scan_ack_blocks(ByteView ranges, std::uint64_t largest,
                                                         std::uint64_t range_count);

// Splits a decrypted packet payload into frames. After an invalid frame the rest of the
// payload is dropped and the iteration ends.
class Iter {
 public:
  // Fails with PROTOCOL_VIOLATION "packet payload is empty".
  static std::expected<Iter, TransportError> make(Bytes payload);

  std::optional<std::expected<Frame, InvalidFrame>> next();
  // The next frame that is not PADDING. A receiver ignores PADDING, and a padded packet
  // (a client's first Initial, a path MTU probe) is mostly PADDING bytes, each a frame of
  // its own: stepping over the run at once spares decoding each of them.
  std::optional<std::expected<Frame, InvalidFrame>> next_skipping_padding();

  // Reads a length and splits that many bytes off the front, without copying.
  std::expected<Bytes, InvalidFrame> take_len();

  std::optional<FrameType> last_type() const { return last_type_; }
  std::size_t remaining() const { return cursor_.remaining(); }

 private:
  // The cursor reads the shared storage, which stays put when the Iter moves.
  explicit Iter(Bytes payload) : bytes_(std::move(payload)), cursor_(bytes_.view()) {}
  std::expected<Frame, InvalidFrame> parse(FrameType type);
  std::expected<std::uint64_t, InvalidFrame> get_var();
  Bytes take(std::size_t n);

  Bytes bytes_;
  Cursor cursor_;
  std::optional<FrameType> last_type_;
};

// Display forms used in error texts and logs.
std::string to_string(const ConnectionClose& close);
std::string to_string(const ApplicationClose& close);
// "Ack { largest: 7, delay: 10, ecn: None, ranges: [5..=7,1..=2] }".
std::string debug_string(const Ack& ack);
// "InvalidFrame { ty: Some(ACK), reason: \"malformed\" }".
std::string debug_string(const InvalidFrame& error);
// Starts with the variant name.
std::string debug_string(const Frame& frame);
std::ostream& operator<<(std::ostream& out, const Frame& frame);
std::ostream& operator<<(std::ostream& out, const InvalidFrame& error);

}  // namespace veltra_proto::frame

namespace veltra_proto {
using frame::Frame;
}
