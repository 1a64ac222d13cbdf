#pragma once
// TCP segments (RFC 9293) with the options of RFC 9293, RFC 7323 and RFC 2018, and the
// 32-bit sequence-number type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/checksum.hpp"
#include "brastack/wire/error.hpp"
#include "brastack/wire/ip.hpp"

namespace brastack::wire::tcp {

inline constexpr std::size_t HEADER_LEN = 20;
inline constexpr std::uint8_t MAX_WINDOW_SHIFT = 14;  // RFC 7323 section 2.3

// A sequence number: wrapping arithmetic, compared by the sign of the 32-bit difference.
// Lengths added or subtracted must be below 2^31; a difference a - b needs a not before b.
class SeqNumber {
 public:
  constexpr SeqNumber() noexcept = default;
  constexpr explicit SeqNumber(std::uint32_t value) noexcept : value_(value) {}
  constexpr std::uint32_t value() const noexcept { return value_; }

  SeqNumber operator+(std::size_t length) const noexcept;
  SeqNumber operator-(std::size_t length) const noexcept;
  SeqNumber& operator+=(std::size_t length) noexcept { return *this = *this + length; }
  // The length from other to this one.
  std::size_t operator-(SeqNumber other) const noexcept;
  // The signed distance this - other.
  constexpr std::int32_t distance(SeqNumber other) const noexcept {
    return static_cast<std::int32_t>(value_ - other.value_);
  }

  friend constexpr bool operator==(SeqNumber, SeqNumber) noexcept = default;
  friend constexpr bool operator<(SeqNumber a, SeqNumber b) noexcept { return a.distance(b) < 0; }
  friend constexpr bool operator>(SeqNumber a, SeqNumber b) noexcept { return a.distance(b) > 0; }
  friend constexpr bool operator<=(SeqNumber a, SeqNumber b) noexcept { return a.distance(b) <= 0; }
  friend constexpr bool operator>=(SeqNumber a, SeqNumber b) noexcept { return a.distance(b) >= 0; }

  std::string to_string() const { return std::to_string(value_); }
  // "SeqNumber(1234)"
  std::string debug_string() const { return "SeqNumber(" + std::to_string(value_) + ")"; }

 private:
  std::uint32_t value_ = 0;
};

inline SeqNumber max(SeqNumber a, SeqNumber b) noexcept {
  return a < b ? b : a;
}
inline SeqNumber min(SeqNumber a, SeqNumber b) noexcept {
  return a < b ? a : b;
}

// One control per segment; ACK travels as the presence of an ACK number.
enum class Control : std::uint8_t { None, Psh, Syn, Fin, Rst };

// The control's sequence space: SYN and FIN take one.
inline std::size_t control_len(Control control) noexcept {
  return control == Control::Syn || control == Control::Fin ? 1 : 0;
}

using TsvalGenerator = std::function<std::uint32_t()>;

struct TimestampRepr {
  std::uint32_t tsval = 0;
  std::uint32_t tsecr = 0;

  // Present exactly when a TSval source exists.
  static std::optional<TimestampRepr> generate_reply_with_tsval(const TsvalGenerator* generator,
                                                                std::uint32_t tsecr);
  friend bool operator==(const TimestampRepr&, const TimestampRepr&) noexcept = default;
};

// Four blocks fill the 40 bytes of option space (2 + 4 x 8 = 34); three fit beside a
// timestamp (RFC 2018 section 3).
inline constexpr std::size_t MAX_SACK_BLOCKS = 4;
inline constexpr std::size_t MAX_SACK_BLOCKS_WITH_TIMESTAMP = 3;
using SackRange = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
using SackRanges = std::array<SackRange, MAX_SACK_BLOCKS>;

struct Option {
  enum class Kind : std::uint8_t {
    EndOfList,
    NoOperation,
    MaxSegmentSize,
    WindowScale,
    SackPermitted,
    SackRange,
    Timestamp,
    Unknown
  };
  Kind kind = Kind::EndOfList;
  std::uint16_t mss = 0;
  std::uint8_t window_scale = 0;
  SackRanges sack_ranges{};
  TimestampRepr timestamp;
  std::uint8_t unknown_kind = 0;
  ByteView unknown_data;

  // One option and the bytes after it.
  static Result<std::pair<ByteView, Option>> parse(ByteView bytes);
  std::size_t buffer_len() const noexcept;
  // Writes the option at the start of the buffer and returns the rest.
  MutableByteView emit(MutableByteView buffer) const;
};

struct Repr {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  Control control = Control::None;
  SeqNumber seq_number;
  std::optional<SeqNumber> ack_number;
  std::uint16_t window_len = 0;
  std::optional<std::uint8_t> window_scale;
  std::optional<std::uint16_t> max_seg_size;
  bool sack_permitted = false;
  SackRanges sack_ranges{};
  std::optional<TimestampRepr> timestamp;
  ByteView payload;

  static Result<Repr> parse(ByteView segment, const ip::Address& source, const ip::Address& destination,
                            const ChecksumCapabilities& checksums);
  std::size_t header_len() const noexcept;
  std::size_t buffer_len() const noexcept { return header_len() + payload.size(); }
  // The sequence space the segment takes: payload and SYN or FIN.
  std::size_t segment_len() const noexcept { return payload.size() + control_len(control); }
  bool is_empty() const noexcept;
  // Writes into a buffer of exactly buffer_len bytes.
  void emit(MutableByteView buffer, const ip::Address& source, const ip::Address& destination,
            const ChecksumCapabilities& checksums) const;
  // "TCP src=.. dst=.. syn seq=.. ack=.. win=.. len=.. mss=.."
  std::string to_string() const;
};

// At least 20 bytes, a data offset of at least 5 words that fits the segment.
Result<ByteView> check_len(ByteView segment);

}  // namespace brastack::wire::tcp
