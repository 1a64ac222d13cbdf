/*
 * Converts QUIC frames to and from their wire form. When receiving, Iter walks a packet payload:
 * next reads a type and parse builds the matching Frame, with data fields sliced from the payload;
 * the first error empties the cursor and so ends the walk. Acknowledged ranges are checked while
 * parsing but kept encoded, and AckIter decodes them later from the highest packet number down.
 * When sending, the encode methods append to the caller's vector, and the two close frames shorten
 * their reason to a byte budget.
 */
#include "overloaded.hpp"
#include "veltra_proto/frame/frame.hpp"

#include <algorithm>
#include <cassert>

namespace veltra_proto::frame {
namespace {

// Decoded integers are always below 2^62.
VarInt var_of(std::uint64_t value) { return VarInt::from_u64(value).value_or(VarInt::constant(VarInt::MAX)); }

// The type stays empty in these two helpers because Iter::next fills it in for whatever error it
// returns.
InvalidFrame unexpected_end() { return {std::nullopt, REASON_UNEXPECTED_END}; }
InvalidFrame malformed() { return {std::nullopt, REASON_MALFORMED}; }

// Bytes of a close reason that fit once the fixed part is written. The fixed part counts
// the error code as at least two bytes, and as its real size when longer, so the frame
// always fits the budget.
std::size_t close_reason_len(std::size_t reason_size, std::size_t max_len, std::size_t fixed) {
  // Sized for the full reason, although a shortened one may need a smaller length field. With 100
  // bytes of reason, a budget of 50 and 4 fixed bytes, the overhead is 4 + 2 = 6 and 44 bytes are
  // kept; their length then takes one byte, so 49 are used.
  std::size_t overhead = fixed + varint_size(reason_size);
  // The comparison guards the unsigned subtraction; with no room left, the reason becomes empty.
  return max_len > overhead ? std::min(reason_size, max_len - overhead) : 0;
}

}  // namespace

// Yields half-open ranges from high to low. With largest 10 and a first range of 2 it gives [8,
// 11); a gap of 1 and a length of 3 then put the top at 8 - 3 = 5 and give [2, 6). The end of
// input and bad data both yield nullopt, so callers cannot tell them apart and rely on
// scan_ack_blocks having run.
std::optional<Range> AckIter::next() {
  if (first_) {
    first_ = false;
    auto first_range = cursor_.get_var();
    if (!first_range || *first_range > largest_) return std::nullopt;
    Range out{largest_ - *first_range, largest_ + 1};
    largest_ = out.start;  // now the smallest acknowledged so far
    return out;
  }
  if (!cursor_.has_remaining()) return std::nullopt;
  auto gap = cursor_.get_var();
  auto length = cursor_.get_var();
  // A gap of 0 still stands for one missing packet, hence the 2. Each bound is tested before its
  // subtraction, which would otherwise wrap below zero; the addition cannot overflow, as decoded
  // values stay below 2^62.
  if (!gap || !length || *gap + 2 > largest_ || *length > largest_ - (*gap + 2)) return std::nullopt;
  std::uint64_t top = largest_ - (*gap + 2);
  Range out{top - *length, top + 1};
  largest_ = out.start;
  return out;
}

// Returns how many bytes the ranges occupy, so that parse can slice them off. It applies the same
// arithmetic as AckIter::next, so ranges accepted here do not make that iteration stop early.
std::expected<std::size_t, InvalidFrame> scan_ack_blocks(ByteView ranges, std::uint64_t largest,
                                                         std::uint64_t range_count) {
  Cursor cursor(ranges);
  auto first_range = cursor.get_var();
  if (!first_range) return std::unexpected(InvalidFrame{FrameType::ACK, REASON_UNEXPECTED_END});
  // A larger first range would reach below packet number 0.
  if (*first_range > largest) return std::unexpected(InvalidFrame{FrameType::ACK, REASON_MALFORMED});
  std::uint64_t smallest = largest - *first_range;
  // Each pair takes at least two bytes, so a huge count ends at the end of the input.
  for (std::uint64_t i = 0; i < range_count; ++i) {
    auto gap = cursor.get_var();
    if (!gap) return std::unexpected(InvalidFrame{FrameType::ACK, REASON_UNEXPECTED_END});
    if (*gap + 2 > smallest) return std::unexpected(InvalidFrame{FrameType::ACK, REASON_MALFORMED});
    auto length = cursor.get_var();
    if (!length) return std::unexpected(InvalidFrame{FrameType::ACK, REASON_UNEXPECTED_END});
    if (*length > smallest - (*gap + 2)) return std::unexpected(InvalidFrame{FrameType::ACK, REASON_MALFORMED});
    // The lowest number of this range becomes the base for the next gap. With smallest 8, gap 1
    // and length 3 it drops to 8 - 3 - 3 = 2.
    smallest = smallest - (*gap + 2) - *length;
  }
  return cursor.position();
}

// Needs a non-empty set in ascending order and writes it from the top down. For [2, 6) and [8,
// 11): largest 10, one further range, first range 2, then gap 8 - 6 - 1 = 1 and length 3.
void Ack::encode(std::uint64_t delay, const ArrayRangeSet& ranges, const EcnCounts* ecn,
                 std::vector<std::uint8_t>& out) {
  assert(!ranges.empty());
  auto list = ranges.ranges();
  Range highest = list.back();
  std::uint64_t largest = highest.end - 1;
  // The type must agree with the ECN block at the end: the parser reads three more integers for
  // one type and none for the other.
  put_var(out, ecn ? FrameType::ACK_ECN.code() : FrameType::ACK.code());
  put_var(out, largest);
  put_var(out, delay);
  // The first range is not counted, so a single range gives 0.
  put_var(out, list.size() - 1);
  put_var(out, largest - highest.start);
  std::uint64_t previous_start = highest.start;
  // Starts below the last element and tests before decrementing, so the unsigned index ends
  // cleanly after 0 and a single range skips the loop.
  for (std::size_t i = list.size() - 1; i-- > 0;) {
    // Relies on at least one missing number between neighbours. Ranges that touched, such as one
    // ending at 8 before one starting at 8, would make this wrap.
    put_var(out, previous_start - list[i].end - 1);
    put_var(out, list[i].end - 1 - list[i].start);
    previous_start = list[i].start;
  }
  if (ecn) {
    put_var(out, ecn->ect0);
    put_var(out, ecn->ect1);
    put_var(out, ecn->ce);
  }
}

// In this and the following encoders the order of the put calls is the wire order, and parse reads
// the fields in that same order, so the two must change together.
void ResetStream::encode(std::vector<std::uint8_t>& out) const {
  put_var(out, FrameType::RESET_STREAM.code());
  put_var(out, id.value());
  put_var(out, error_code.into_inner());
  put_var(out, final_offset);
}

void StopSending::encode(std::vector<std::uint8_t>& out) const {
  put_var(out, FrameType::STOP_SENDING.code());
  put_var(out, id.value());
  put_var(out, error_code.into_inner());
}

void MaxData::encode(std::vector<std::uint8_t>& out) const {
  put_var(out, FrameType::MAX_DATA.code());
  put_var(out, value.into_inner());
}

void MaxStreamData::encode(std::vector<std::uint8_t>& out) const {
  put_var(out, FrameType::MAX_STREAM_DATA.code());
  put_var(out, id.value());
  put_var(out, offset);
}

void MaxStreams::encode(std::vector<std::uint8_t>& out) const {
  // The direction is carried by the type alone and has no field of its own.
  put_var(out, (dir == Dir::Bi ? FrameType::MAX_STREAMS_BIDI : FrameType::MAX_STREAMS_UNI).code());
  put_var(out, count);
}

void Crypto::encode(std::vector<std::uint8_t>& out) const {
  put_var(out, FrameType::CRYPTO.code());
  put_var(out, offset);
  put_var(out, data.size());
  put_bytes(out, data);
}

// Writes the header only; the caller appends the bytes of the range. For bytes 100 to 150 with
// length and fin set, the type is 0x08 | 0x07 = 0x0f, followed by the ID, 100 and 50. Without a
// length the receiver takes everything to the end of the packet, so such a frame must come last.
void StreamMeta::encode(bool length, std::vector<std::uint8_t>& out) const {
  std::uint64_t type = FrameType::STREAM.code();
  // Offset 0 is left out, and the parser assumes 0 when this bit is clear.
  if (offsets.start != 0) type |= 0x04;
  if (length) type |= 0x02;
  if (fin) type |= 0x01;
  put_var(out, type);
  put_var(out, id.value());
  if (offsets.start != 0) put_var(out, offsets.start);
  if (length) put_var(out, offsets.end - offsets.start);
}

void NewConnectionId::encode(std::vector<std::uint8_t>& out) const {
  put_var(out, FrameType::NEW_CONNECTION_ID.code());
  put_var(out, sequence);
  put_var(out, retire_prior_to);
  // The ID length is one plain byte rather than a variable-length integer, and the token after the
  // ID needs no length because its size is fixed.
  put_u8(out, static_cast<std::uint8_t>(id.size()));
  put_bytes(out, id.view());
  put_bytes(out, reset_token);
}

void ConnectionClose::encode(std::vector<std::uint8_t>& out, std::size_t max_len) const {
  // 0 on the wire stands for no particular frame, and the parser turns it back into an empty
  // optional.
  std::uint64_t type = frame_type ? frame_type->code() : 0;
  put_var(out, FrameType::CONNECTION_CLOSE.code());
  put_var(out, error_code.value());
  put_var(out, type);
  // The 1 is the frame type byte. The length field is left out, as close_reason_len adds it.
  // max_len has to cover these fixed fields, because only the reason can shrink.
  std::size_t fixed = 1 + std::max<std::size_t>(2, varint_size(error_code.value())) + varint_size(type);
  std::size_t len = close_reason_len(reason.size(), max_len, fixed);
  put_var(out, len);
  put_bytes(out, reason.view().first(len));
}

void ApplicationClose::encode(std::vector<std::uint8_t>& out, std::size_t max_len) const {
  put_var(out, FrameType::APPLICATION_CLOSE.code());
  put_var(out, error_code.into_inner());
  // No frame type is counted here, since this kind of close has no such field.
  std::size_t fixed = 1 + std::max<std::size_t>(2, error_code.size());
  std::size_t len = close_reason_len(reason.size(), max_len, fixed);
  put_var(out, len);
  put_bytes(out, reason.view().first(len));
}

void encode(const Close& close, std::vector<std::uint8_t>& out, std::size_t max_len) {
  std::visit([&](const auto& value) { value.encode(out, max_len); }, close);
}

// Without a length the data runs to the end of the packet, so nothing may be written after it.
void Datagram::encode(bool length, std::vector<std::uint8_t>& out) const {
  put_var(out, length ? FrameType::DATAGRAM_LEN.code() : FrameType::DATAGRAM.code());
  if (length) put_var(out, data.size());
  put_bytes(out, data);
}

// Gives the kind of frame, not always the exact type on the wire: an Ack with ECN counts reports
// ACK, and the length bit of streams and datagrams is not kept.
FrameType Frame::ty() const {
  return std::visit(
      Overloaded{
          [](const Padding&) { return FrameType::PADDING; },
          [](const Ping&) { return FrameType::PING; },
          [](const Ack&) { return FrameType::ACK; },
          [](const ResetStream&) { return FrameType::RESET_STREAM; },
          [](const StopSending&) { return FrameType::STOP_SENDING; },
          [](const Crypto&) { return FrameType::CRYPTO; },
          [](const NewToken&) { return FrameType::NEW_TOKEN; },
          [](const Stream& s) {
            // A stream frame at offset 100 with fin gives 0x08 | 0x04 | 0x01 = 0x0d.
            return FrameType(FrameType::STREAM.code() | (s.offset != 0 ? 0x04 : 0) | (s.fin ? 0x01 : 0));
          },
          [](const MaxData&) { return FrameType::MAX_DATA; },
          [](const MaxStreamData&) { return FrameType::MAX_STREAM_DATA; },
          [](const MaxStreams& m) { return m.dir == Dir::Bi ? FrameType::MAX_STREAMS_BIDI : FrameType::MAX_STREAMS_UNI; },
          [](const DataBlocked&) { return FrameType::DATA_BLOCKED; },
          [](const StreamDataBlocked&) { return FrameType::STREAM_DATA_BLOCKED; },
          [](const StreamsBlocked& s) {
            return s.dir == Dir::Bi ? FrameType::STREAMS_BLOCKED_BIDI : FrameType::STREAMS_BLOCKED_UNI;
          },
          [](const NewConnectionId&) { return FrameType::NEW_CONNECTION_ID; },
          [](const RetireConnectionId&) { return FrameType::RETIRE_CONNECTION_ID; },
          [](const PathChallenge&) { return FrameType::PATH_CHALLENGE; },
          [](const PathResponse&) { return FrameType::PATH_RESPONSE; },
          [](const Close& c) {
            return std::holds_alternative<ConnectionClose>(c) ? FrameType::CONNECTION_CLOSE
                                                              : FrameType::APPLICATION_CLOSE;
          },
          [](const Datagram&) { return FrameType::DATAGRAM; },
          [](const AckFrequency&) { return FrameType::ACK_FREQUENCY; },
          [](const ImmediateAck&) { return FrameType::IMMEDIATE_ACK; },
          [](const HandshakeDone&) { return FrameType::HANDSHAKE_DONE; },
      },
      static_cast<const FrameVariant&>(*this));
}

// A packet made up only of these three kinds does not oblige the peer to acknowledge it. Close
// covers both close variants.
bool Frame::is_ack_eliciting() const {
  return !std::holds_alternative<Padding>(*this) && !std::holds_alternative<Ack>(*this) &&
         !std::holds_alternative<Close>(*this);
}

// A packet from a new address holding only these frames tests the path; any other frame in it
// signals that the peer has moved there (RFC 9000 §9.1).
bool Frame::is_probing() const {
  return std::holds_alternative<Padding>(*this) || std::holds_alternative<NewConnectionId>(*this) ||
         std::holds_alternative<PathChallenge>(*this) || std::holds_alternative<PathResponse>(*this);
}

TransportError to_transport_error(const InvalidFrame& error) {
  return {transport_error::Code::FRAME_ENCODING_ERROR, error.ty, std::string(error.reason)};
}

// QUIC forbids packets without frames, so emptiness is rejected here and next can treat an
// exhausted cursor as the normal end.
std::expected<Iter, TransportError> Iter::make(Bytes payload) {
  if (payload.empty()) return std::unexpected(TransportError::PROTOCOL_VIOLATION("packet payload is empty"));
  return Iter(std::move(payload));
}

std::expected<std::uint64_t, InvalidFrame> Iter::get_var() {
  auto value = cursor_.get_var();
  if (!value) return std::unexpected(unexpected_end());
  return *value;
}

// n must not exceed what remains; callers check that first. The slice starts at the cursor's
// position, so bytes_ and cursor_ have to cover the same payload.
Bytes Iter::take(std::size_t n) {
  Bytes out = bytes_.slice(cursor_.position(), n).value();
  cursor_.advance(n);
  return out;
}

std::expected<Bytes, InvalidFrame> Iter::take_len() {
  auto len = get_var();
  if (!len) return std::unexpected(len.error());
  // Compared as a 64-bit value before the cast, so a huge length cannot be truncated into a small
  // one that passes.
  if (*len > cursor_.remaining()) return std::unexpected(unexpected_end());
  return take(static_cast<std::size_t>(*len));
}

// An empty optional is the regular end of the payload, while an error inside the optional is a bad
// frame.
std::optional<std::expected<Frame, InvalidFrame>> Iter::next() {
  if (!cursor_.has_remaining()) return std::nullopt;
  auto fail = [this](InvalidFrame error) {
    // With an empty cursor the next call reports the end, so a loop sees one error at most and
    // does not resume in the middle of a broken frame.
    cursor_ = Cursor();
    // Replaces any type the helper had set, so a faulty ACK with ECN is reported under its own
    // type. If the type itself could not be read, this is still the preceding frame's.
    error.ty = last_type_;
    return std::unexpected(error);
  };
  auto type = cursor_.get_var();
  if (!type) return fail(unexpected_end());
  // Stored before parsing so that fail can name the frame being parsed.
  last_type_ = FrameType(*type);
  auto frame = parse(*last_type_);
  if (!frame) return fail(frame.error());
  return std::move(*frame);
}

// A type byte of 0 is a complete padding frame, so a run of zeros is passed over at once instead
// of yielding one Padding each. For bytes 00 00 00 01 it advances by 3 and returns the Ping; for
// zeros alone it returns the end, with last_type_ showing padding.
std::optional<std::expected<Frame, InvalidFrame>> Iter::next_skipping_padding() {
  const ByteView rest = cursor_.rest();
  const auto frame_start = std::find_if(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; });
  if (frame_start != rest.begin()) {
    cursor_.advance(static_cast<std::size_t>(frame_start - rest.begin()));
    last_type_ = FrameType::PADDING;
  }
  return next();
}

// The type has already been consumed, so the cursor stands at the first field.
std::expected<Frame, InvalidFrame> Iter::parse(FrameType type) {
// These macros declare variables and return from parse on failure. The names are local to the
// enclosing block, which is why the cases using them have braces.
#define TRY_VAR(name)                                    \
  auto name##_result = get_var();                        \
  if (!name##_result) return std::unexpected(name##_result.error()); \
  std::uint64_t name = *name##_result
#define TRY_LEN(name)                                    \
  auto name##_result = take_len();                       \
  if (!name##_result) return std::unexpected(name##_result.error()); \
  Bytes name = std::move(*name##_result)

  const std::uint64_t code = type.code();
  if (type.is_stream()) {
    TRY_VAR(id);
    std::uint64_t offset = 0;
    if (code & 0x04) {
      TRY_VAR(value);
      offset = value;
    }
    Bytes data;
    if (code & 0x02) {
      TRY_LEN(value);
      data = std::move(value);
    } else {
      // No length bit: the data is the rest of the packet and may be empty.
      data = take(cursor_.remaining());
    }
    return Stream{StreamId(id), offset, (code & 0x01) != 0, std::move(data)};
  }
  switch (code) {
    case 0x00: return Padding{};
    case 0x01: return Ping{};
    case 0x1e: return HandshakeDone{};
    case 0x1f: return ImmediateAck{};
    case 0x02:
    case 0x03: {
      TRY_VAR(largest);
      TRY_VAR(delay);
      TRY_VAR(range_count);
      // Works on a view of the rest without moving the cursor; the take below then moves past the
      // ranges, to where the ECN counts begin.
      auto length = scan_ack_blocks(cursor_.rest(), largest, range_count);
      if (!length) return std::unexpected(length.error());
      Ack ack{largest, delay, take(*length), std::nullopt};
      if (code == 0x03) {
        TRY_VAR(ect0);
        TRY_VAR(ect1);
        TRY_VAR(ce);
        ack.ecn = EcnCounts{ect0, ect1, ce};
      }
      return ack;
    }
    case 0x04: {
      TRY_VAR(id);
      TRY_VAR(error_code);
      TRY_VAR(final_size);
      return ResetStream{StreamId(id), var_of(error_code), final_size};
    }
    case 0x05: {
      TRY_VAR(id);
      TRY_VAR(error_code);
      return StopSending{StreamId(id), var_of(error_code)};
    }
    case 0x06: {
      TRY_VAR(offset);
      TRY_LEN(data);
      return Crypto{offset, std::move(data)};
    }
    case 0x07: {
      TRY_LEN(token);
      return NewToken{std::move(token)};
    }
    case 0x10: {
      TRY_VAR(value);
      return MaxData{var_of(value)};
    }
    case 0x11: {
      TRY_VAR(id);
      TRY_VAR(offset);
      return MaxStreamData{StreamId(id), offset};
    }
    case 0x12:
    case 0x13: {
      TRY_VAR(count);
      return MaxStreams{code == 0x12 ? Dir::Bi : Dir::Uni, count};
    }
    case 0x14: {
      TRY_VAR(offset);
      return DataBlocked{offset};
    }
    case 0x15: {
      TRY_VAR(id);
      TRY_VAR(offset);
      return StreamDataBlocked{StreamId(id), offset};
    }
    case 0x16:
    case 0x17: {
      TRY_VAR(limit);
      return StreamsBlocked{code == 0x16 ? Dir::Bi : Dir::Uni, limit};
    }
    case 0x18: {
      TRY_VAR(sequence);
      TRY_VAR(retire_prior_to);
      // Equal values are fine: sequence 5 may retire everything before 5, but not before 6.
      if (sequence < retire_prior_to) return std::unexpected(malformed());
      auto length = cursor_.get_u8();
      if (!length) return std::unexpected(unexpected_end());
      if (*length == 0 || *length > ConnectionId::MAX_SIZE) return std::unexpected(malformed());
      // Checked before from_buf reads that many bytes.
      if (*length > cursor_.remaining()) return std::unexpected(unexpected_end());
      NewConnectionId frame{sequence, retire_prior_to, ConnectionId::from_buf(cursor_, *length), {}};
      auto token = cursor_.take(frame.reset_token.size());
      if (!token) return std::unexpected(unexpected_end());
      std::ranges::copy(*token, frame.reset_token.begin());
      return frame;
    }
    case 0x19: {
      TRY_VAR(sequence);
      return RetireConnectionId{sequence};
    }
    case 0x1a:
    case 0x1b: {
      // Eight raw bytes, not a variable-length integer, as the value must be echoed bit for bit.
      auto value = cursor_.get_u64();
      if (!value) return std::unexpected(unexpected_end());
      if (code == 0x1a) return PathChallenge{*value};
      return PathResponse{*value};
    }
    case 0x1c: {
      TRY_VAR(error_code);
      TRY_VAR(frame_type);
      TRY_LEN(reason);
      std::optional<FrameType> offending;
      if (frame_type != 0) offending = FrameType(frame_type);
      return Close{ConnectionClose{transport_error::Code(error_code), offending, std::move(reason)}};
    }
    case 0x1d: {
      TRY_VAR(error_code);
      TRY_LEN(reason);
      return Close{ApplicationClose{var_of(error_code), std::move(reason)}};
    }
    case 0x30: return Datagram{take(cursor_.remaining())};
    case 0x31: {
      TRY_LEN(data);
      return Datagram{std::move(data)};
    }
    // Above 63, so on the wire this type takes two bytes; it arrives whole because next reads
    // types as variable-length integers.
    case 0xaf: {
      TRY_VAR(sequence);
      TRY_VAR(threshold);
      TRY_VAR(max_ack_delay);
      TRY_VAR(reordering);
      return AckFrequency{var_of(sequence), var_of(threshold),
                          var_of(max_ack_delay), var_of(reordering)};
    }
    // Frames carry no common length field, so an unknown one cannot be skipped and the rest of the
    // packet is lost with it.
    default: return std::unexpected(InvalidFrame{std::nullopt, REASON_INVALID_FRAME_ID});
  }
#undef TRY_VAR
#undef TRY_LEN
}

}  // namespace veltra_proto::frame
