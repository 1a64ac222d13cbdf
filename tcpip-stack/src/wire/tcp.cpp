/*
 * Converts TCP segments to and from Repr, and supplies the wrapping sequence arithmetic.
 * Repr::parse checks the lengths, ports, checksum and flags, then feeds the option area to
 * Option::parse until it is used up. Sending runs the other way: the caller sizes a buffer from
 * header_len() plus the payload, and Repr::emit fills it, chaining Option::emit calls. header_len,
 * buffer_len and the emit methods must agree on which options are written and how long each one
 * is.
 */
#include "brastack/wire/tcp.hpp"

#include <algorithm>
#include <limits>

#include "brastack/usage.hpp"
#include "platform/log.hpp"

namespace brastack::wire::tcp {

namespace tcp_wire_detail {

constexpr std::uint8_t FLAG_FIN = 0x01, FLAG_SYN = 0x02, FLAG_RST = 0x04, FLAG_PSH = 0x08, FLAG_ACK = 0x10;
constexpr std::uint8_t OPTION_END = 0, OPTION_NOP = 1, OPTION_MSS = 2, OPTION_WS = 3,
                       OPTION_SACK_PERMITTED = 4, OPTION_SACK_RANGE = 5, OPTION_TIMESTAMP = 8;
// Sequence distances are read as signed 32-bit values, so a longer step could not be told from a
// step backwards.
constexpr std::size_t MAX_LENGTH = std::numeric_limits<std::int32_t>::max();
constexpr std::string_view LOG_TARGET = "brastack::wire::tcp";

// Slots may be empty anywhere in the array, so the filled ones are counted rather than assumed to
// come first.
std::size_t present_ranges(const SackRanges& ranges) {
  return static_cast<std::size_t>(
      std::count_if(ranges.begin(), ranges.end(), [](const SackRange& r) { return r.has_value(); }));
}

// Shared by header_len and Repr::emit so that both make the same choice. Ranges are left out when
// SACK-permitted is sent or when the segment acknowledges nothing.
bool emits_sack_ranges(const Repr& repr) {
  return !repr.sack_permitted && repr.ack_number.has_value() && present_ranges(repr.sack_ranges) > 0;
}

}  // namespace tcp_wire_detail

SeqNumber SeqNumber::operator+(std::size_t length) const noexcept {
  if (length > tcp_wire_detail::MAX_LENGTH)
    usage_error("attempt to add to sequence number with unsigned overflow");
  // Wraps modulo 2^32: 0xffffffff plus 2 gives 1.
  return SeqNumber(value_ + static_cast<std::uint32_t>(length));
}

SeqNumber SeqNumber::operator-(std::size_t length) const noexcept {
  if (length > tcp_wire_detail::MAX_LENGTH)
    usage_error("attempt to subtract to sequence number with unsigned overflow");
  return SeqNumber(value_ - static_cast<std::uint32_t>(length));
}

// Gives how far this number lies ahead of other, across a wrap if needed. The caller must already
// know the order, because a negative distance is a usage error.
std::size_t SeqNumber::operator-(SeqNumber other) const noexcept {
  const std::int32_t difference = distance(other);
  if (difference < 0) usage_error("attempt to subtract sequence numbers with underflow");
  return static_cast<std::size_t>(difference);
}

std::optional<TimestampRepr> TimestampRepr::generate_reply_with_tsval(const TsvalGenerator* generator,
                                                                      std::uint32_t tsecr) {
  // A null pointer and an empty generator both mean that timestamps are off.
  if (generator == nullptr || !*generator) return std::nullopt;
  return TimestampRepr{(*generator)(), tsecr};
}

// Reads one option and returns it with the bytes that follow it. On success at least one byte is
// consumed, which lets the loop in Repr::parse finish.
Result<std::pair<ByteView, Option>> Option::parse(ByteView bytes) {
  using namespace tcp_wire_detail;
  if (bytes.empty()) return malformed();
  Option option;
  const std::uint8_t kind = bytes[0];
  if (kind == OPTION_END) {
    option.kind = Kind::EndOfList;
    return std::pair{bytes.subspan(1), option};
  }
  if (kind == OPTION_NOP) {
    option.kind = Kind::NoOperation;
    return std::pair{bytes.subspan(1), option};
  }
  if (bytes.size() < 2) return malformed();
  const std::size_t length = bytes[1];
  // The length includes the kind and length bytes themselves. A value below 2 would make the
  // subtraction in the next line wrap.
  if (length < 2 || length > bytes.size()) return malformed();
  const ByteView data = bytes.subspan(2, length - 2);
  switch (kind) {
    case OPTION_MSS:
      if (length != 4) return malformed();
      option.kind = Kind::MaxSegmentSize;
      option.mss = read_u16(data, 0);
      break;
    case OPTION_WS:
      if (length != 3) return malformed();
      option.kind = Kind::WindowScale;
      option.window_scale = data[0];
      break;
    case OPTION_SACK_PERMITTED:
      if (length != 2) return malformed();
      option.kind = Kind::SackPermitted;
      break;
    case OPTION_SACK_RANGE: {
      // Each block is two 32-bit edges, 8 bytes, and at least one is required: length 18 gives (18
      // - 2) / 8 = 2 blocks.
      if (length < 10 || (length - 2) % 8 != 0) return malformed();
      std::size_t blocks = (length - 2) / 8;
      // Extra blocks are dropped to fit the array, but the returned remainder still skips the
      // whole option, so parsing stays aligned.
      if (blocks > MAX_SACK_BLOCKS) {
        VLOG_DEBUG(LOG_TARGET, "sACK with >4 blocks, truncating to 4");
        blocks = MAX_SACK_BLOCKS;
      }
      option.kind = Kind::SackRange;
      for (std::size_t i = 0; i < blocks; ++i) {
        option.sack_ranges[i] = std::pair{read_u32(data, 8 * i), read_u32(data, 8 * i + 4)};
      }
      break;
    }
    case OPTION_TIMESTAMP:
      // A timestamp of another length is kept as an unknown option, whereas a wrong length for the
      // kinds above rejects the input.
      if (length == 10) {
        option.kind = Kind::Timestamp;
        option.timestamp = {read_u32(data, 0), read_u32(data, 4)};
        break;
      }
      [[fallthrough]];
    default:
      option.kind = Kind::Unknown;
      option.unknown_kind = kind;
      option.unknown_data = data;
      break;
  }
  return std::pair{bytes.subspan(length), option};
}

// Must match what emit writes for each kind, because emit uses this value both for its size check
// and for the length byte.
std::size_t Option::buffer_len() const noexcept {
  switch (kind) {
    case Kind::EndOfList:
    case Kind::NoOperation: return 1;
    case Kind::MaxSegmentSize: return 4;
    case Kind::WindowScale: return 3;
    case Kind::SackPermitted: return 2;
    case Kind::SackRange: return 2 + 8 * tcp_wire_detail::present_ranges(sack_ranges);
    case Kind::Timestamp: return 10;
    case Kind::Unknown: return 2 + unknown_data.size();
  }
  return 0;
}

// Writes the option at the front of the buffer and returns the unwritten rest, so calls can be
// chained.
MutableByteView Option::emit(MutableByteView buffer) const {
  using namespace tcp_wire_detail;
  const std::size_t length = buffer_len();
  if (buffer.size() < length) usage_error("TCP option does not fit its buffer");
  switch (kind) {
    case Kind::EndOfList: buffer[0] = OPTION_END; break;
    case Kind::NoOperation: buffer[0] = OPTION_NOP; break;
    case Kind::MaxSegmentSize:
      buffer[0] = OPTION_MSS;
      write_u16(buffer, 2, mss);
      break;
    case Kind::WindowScale:
      buffer[0] = OPTION_WS;
      buffer[2] = window_scale;
      break;
    case Kind::SackPermitted: buffer[0] = OPTION_SACK_PERMITTED; break;
    case Kind::SackRange: {
      buffer[0] = OPTION_SACK_RANGE;
      std::size_t at = 2;
      for (const SackRange& range : sack_ranges) {
        if (!range) continue;
        write_u32(buffer, at, range->first);
        write_u32(buffer, at + 4, range->second);
        at += 8;
      }
      break;
    }
    case Kind::Timestamp:
      buffer[0] = OPTION_TIMESTAMP;
      write_u32(buffer, 2, timestamp.tsval);
      write_u32(buffer, 6, timestamp.tsecr);
      break;
    case Kind::Unknown:
      buffer[0] = unknown_kind;
      std::copy(unknown_data.begin(), unknown_data.end(), buffer.begin() + 2);
      break;
  }
  // The two one-byte kinds have no length byte; writing one would spill into the next option.
  if (length > 1) buffer[1] = static_cast<std::uint8_t>(length);
  return buffer.subspan(length);
}

Result<ByteView> check_len(ByteView segment) {
  if (segment.size() < HEADER_LEN) return malformed();
  // The upper four bits give the header length in 32-bit words: 0x50 means 5 words, 20 bytes. The
  // size check above makes byte 12 readable.
  const std::size_t header_len = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if (header_len < HEADER_LEN || header_len > segment.size()) return malformed();
  return segment;
}

Result<Repr> Repr::parse(ByteView segment, const ip::Address& source, const ip::Address& destination,
                         const ChecksumCapabilities& checksums) {
  using namespace tcp_wire_detail;
  if (!check_len(segment)) return malformed();
  const std::size_t header_len = static_cast<std::size_t>(segment[12] >> 4) * 4;
  Repr repr;
  repr.src_port = read_u16(segment, 0);
  repr.dst_port = read_u16(segment, 2);
  if (repr.src_port == 0 || repr.dst_port == 0) return malformed();
  if (verifies(checksums.tcp)) {
    // Covers the pseudo header and the whole segment with its stored checksum, so an intact
    // segment sums to 0xffff. Both addresses must therefore be those of the enclosing IP packet.
    const std::uint16_t sum =
        checksum::combine(checksum::pseudo_header(source, destination, ip::PROTOCOL_TCP,
                                                  static_cast<std::uint32_t>(segment.size())),
                          checksum::data(segment));
    if (sum != 0xffff) return malformed();
  }
  const std::uint8_t flags = segment[13];
  const bool syn = flags & FLAG_SYN, fin = flags & FLAG_FIN, rst = flags & FLAG_RST;
  // SYN, FIN and RST exclude one another, so the single control field can hold whichever is set.
  if ((syn && (fin || rst)) || (fin && rst)) return malformed();
  if (syn) {
    repr.control = Control::Syn;
  } else if (fin) {
    repr.control = Control::Fin;
  } else if (rst) {
    repr.control = Control::Rst;
  } else if (flags & FLAG_PSH) {
    repr.control = Control::Psh;
  }
  repr.seq_number = SeqNumber(read_u32(segment, 4));
  // Without the ACK flag the field has no meaning, so ack_number stays empty instead of taking its
  // bytes.
  if (flags & FLAG_ACK) repr.ack_number = SeqNumber(read_u32(segment, 8));
  repr.window_len = read_u16(segment, 14);

  ByteView options = segment.subspan(HEADER_LEN, header_len - HEADER_LEN);
  while (!options.empty()) {
    auto parsed = Option::parse(options);
    if (!parsed) return malformed();
    const auto& [rest, option] = *parsed;
    // Advance before the switch, because EndOfList then clears the view to end the loop and ignore
    // the padding.
    options = rest;
    switch (option.kind) {
      case Option::Kind::EndOfList: options = {}; break;
      case Option::Kind::MaxSegmentSize: repr.max_seg_size = option.mss; break;
      case Option::Kind::WindowScale:
        // An oversized shift is lowered to the limit rather than rejected. The level is checked
        // first so that the message is built only when it will be logged.
        if (option.window_scale > MAX_WINDOW_SHIFT) {
          if (platform::log::enabled(LOG_TARGET, platform::log::Level::Debug)) {
            platform::log::write(platform::log::Level::Debug, LOG_TARGET,
                                 source.to_string() + ":" + std::to_string(repr.src_port) + ":" +
                                     destination.to_string() + ":" + std::to_string(repr.dst_port) +
                                     ": parsed window scaling factor >14, setting to 14",
                                 {});
          }
          repr.window_scale = MAX_WINDOW_SHIFT;
        } else {
          repr.window_scale = option.window_scale;
        }
        break;
      case Option::Kind::SackPermitted: repr.sack_permitted = true; break;
      case Option::Kind::SackRange: repr.sack_ranges = option.sack_ranges; break;
      case Option::Kind::Timestamp: repr.timestamp = option.timestamp; break;
      case Option::Kind::NoOperation:
      case Option::Kind::Unknown: break;
    }
  }
  // The payload starts where the header length says, even if the options ended earlier.
  repr.payload = segment.subspan(header_len);
  return repr;
}

std::size_t Repr::header_len() const noexcept {
  using namespace tcp_wire_detail;
  std::size_t length = HEADER_LEN;
  if (max_seg_size) length += 4;
  if (window_scale) length += 3;
  // Same order and conditions as in emit; a SACK-permitted option rules out the ranges.
  if (sack_permitted) {
    length += 2;
  } else if (emits_sack_ranges(*this)) {
    length += 2 + 8 * present_ranges(sack_ranges);
  }
  if (timestamp) length += 10;
  // Rounds up to whole 32-bit words, as the header length field requires. MSS, window scale and
  // SACK-permitted give 20 + 4 + 3 + 2 = 29, rounded to 32.
  return (length + 3) / 4 * 4;
}

// PSH alone does not count as content, but SYN, FIN and RST do, even without payload.
bool Repr::is_empty() const noexcept {
  return payload.empty() && (control == Control::None || control == Control::Psh);
}

void Repr::emit(MutableByteView buffer, const ip::Address& source, const ip::Address& destination,
                const ChecksumCapabilities& checksums) const {
  using namespace tcp_wire_detail;
  const std::size_t length = header_len();
  // The size must match exactly, since the checksum covers the whole buffer and spare bytes would
  // be summed as payload.
  if (buffer.size() != length + payload.size()) usage_error("TCP segment does not fit its buffer");
  write_u16(buffer, 0, src_port);
  write_u16(buffer, 2, dst_port);
  write_u32(buffer, 4, seq_number.value());
  write_u32(buffer, 8, ack_number ? ack_number->value() : 0);
  // The word count goes into the upper four bits: 32 bytes is 8 words, stored as 0x80.
  buffer[12] = static_cast<std::uint8_t>((length / 4) << 4);
  std::uint8_t flags = ack_number ? FLAG_ACK : 0;
  switch (control) {
    case Control::Syn: flags |= FLAG_SYN; break;
    case Control::Fin: flags |= FLAG_FIN; break;
    case Control::Rst: flags |= FLAG_RST; break;
    case Control::Psh: flags |= FLAG_PSH; break;
    case Control::None: break;
  }
  buffer[13] = flags;
  write_u16(buffer, 14, window_len);
  // Zero until the sum is taken at the end; it stays zero if checksum filling is off.
  write_u16(buffer, 16, 0);
  write_u16(buffer, 18, 0);

  MutableByteView options = buffer.subspan(HEADER_LEN, length - HEADER_LEN);
  // One Option is reused throughout, which works because emit reads only the fields that belong to
  // the current kind.
  Option option;
  if (max_seg_size) {
    option.kind = Option::Kind::MaxSegmentSize;
    option.mss = *max_seg_size;
    options = option.emit(options);
  }
  if (window_scale) {
    option.kind = Option::Kind::WindowScale;
    option.window_scale = *window_scale;
    options = option.emit(options);
  }
  if (sack_permitted) {
    option.kind = Option::Kind::SackPermitted;
    options = option.emit(options);
  } else if (emits_sack_ranges(*this)) {
    option.kind = Option::Kind::SackRange;
    option.sack_ranges = sack_ranges;
    options = option.emit(options);
  }
  if (timestamp) {
    option.kind = Option::Kind::Timestamp;
    option.timestamp = *timestamp;
    options = option.emit(options);
  }
  // The rounding in header_len can leave up to three bytes here. Zero is the end-of-list kind, and
  // it also overwrites whatever the buffer held.
  std::fill(options.begin(), options.end(), std::uint8_t{0});

  std::copy(payload.begin(), payload.end(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  // Must come last, after the options, padding and payload are in place, because the sum covers
  // them all.
  if (fills(checksums.tcp)) {
    const std::uint16_t sum =
        checksum::combine(checksum::pseudo_header(source, destination, ip::PROTOCOL_TCP,
                                                  static_cast<std::uint32_t>(buffer.size())),
                          checksum::data(buffer));
    write_u16(buffer, 16, static_cast<std::uint16_t>(~sum));
  }
}

// A short log form: of the options only the MSS is shown, and the payload appears only as its
// length.
std::string Repr::to_string() const {
  std::string text = "TCP src=" + std::to_string(src_port) + " dst=" + std::to_string(dst_port);
  switch (control) {
    case Control::Syn: text += " syn"; break;
    case Control::Fin: text += " fin"; break;
    case Control::Rst: text += " rst"; break;
    case Control::Psh: text += " psh"; break;
    case Control::None: break;
  }
  text += " seq=" + seq_number.to_string();
  if (ack_number) text += " ack=" + ack_number->to_string();
  text += " win=" + std::to_string(window_len);
  text += " len=" + std::to_string(payload.size());
  if (max_seg_size) text += " mss=" + std::to_string(*max_seg_size);
  return text;
}

}  // namespace brastack::wire::tcp
