#pragma once
// File-transfer frames in memory: the transfer identifier, the stop reason, the nine
// payload kinds and the codec's error. Decoded names, media types and byte fields are views
// into the received buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/bytes.hpp"

namespace relay_lib::file_transfer {

inline constexpr std::uint16_t FORMAT_VERSION = 1;
// Every chunk but the last of a file is exactly this long.
inline constexpr std::uint32_t CHUNK_BYTES = 49'152;
inline constexpr std::size_t MAX_FRAME_BYTES = CHUNK_BYTES + 1024;
inline constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{1} << 32;
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::size_t MAX_MEDIA_TYPE_BYTES = 127;
inline constexpr std::uint16_t MAX_WINDOW_CHUNKS = 64;
inline constexpr std::size_t MAX_RECEIVED_AFTER_BYTES = 8;
inline constexpr std::size_t CONTENT_DIGEST_BYTES = 32;
inline constexpr std::string_view FILE_IDENTIFIER = "KMFT";

enum class FileTransferWireError : std::uint8_t {
  NotTransferFrame = 0,
  FrameTooLarge = 1,
  Malformed = 2,
  UnsupportedVersion = 3,
  InconsistentOffer = 4,
  InvalidName = 5,
  FileTooLarge = 6,
};

std::string_view to_string(FileTransferWireError error);

// 16 opaque bytes naming one transfer; text form is 32 lowercase hexadecimal digits.
class TransferId {
 public:
  static constexpr std::size_t SIZE = 16;

  constexpr TransferId() = default;
  constexpr explicit TransferId(const std::array<std::uint8_t, SIZE>& bytes) : bytes_(bytes) {}

  // Exactly 32 hexadecimal digits, either case; anything else is Malformed.
  static std::expected<TransferId, FileTransferWireError> parse(std::string_view text);

  const std::array<std::uint8_t, SIZE>& bytes() const { return bytes_; }
  std::string to_string() const;

  friend bool operator==(const TransferId&, const TransferId&) = default;

 private:
  std::array<std::uint8_t, SIZE> bytes_{};
};

inline std::string to_string(const TransferId& id) { return id.to_string(); }

// Why a transfer was refused or stopped: 0 to 8 in memory, written as 1 to 9. What each
// value means is the file-transfer engine's business; the codec only keeps the range.
class TransferStop {
 public:
  static constexpr std::uint8_t MAX = 8;

  static constexpr std::optional<TransferStop> from_value(std::uint8_t value) {
    if (value > MAX) return std::nullopt;
    return TransferStop(value);
  }
  // The wire form, 1 to 9.
  static constexpr std::optional<TransferStop> from_wire(std::uint8_t wire) {
    if (wire < 1 || wire > MAX + 1) return std::nullopt;
    return TransferStop(static_cast<std::uint8_t>(wire - 1));
  }

  constexpr std::uint8_t value() const { return value_; }
  constexpr std::uint8_t wire() const { return static_cast<std::uint8_t>(value_ + 1); }

  friend bool operator==(const TransferStop&, const TransferStop&) = default;

 private:
  constexpr explicit TransferStop(std::uint8_t value) : value_(value) {}
  std::uint8_t value_;
};

struct Offer {
  std::string_view name;
  std::optional<std::string_view> media_type;
  std::uint64_t size = 0;
  std::uint32_t chunk_count = 0;
};
struct OfferReceived {};
struct Accept {
  std::uint16_t window_chunks = 0;
};
struct Refuse {
  TransferStop reason;
};
struct Chunk {
  std::uint32_t index = 0;
  platform::ByteView data;
};
struct Ack {
  std::uint32_t next_index = 0;
  platform::ByteView received_after;
  std::uint16_t window_chunks = 0;
};
struct Finish {
  std::array<std::uint8_t, CONTENT_DIGEST_BYTES> content_blake3{};
};
// No reason means the receiver committed the file.
struct Verdict {
  std::optional<TransferStop> stop;
};
struct Stop {
  TransferStop reason;
};

// The in-memory kinds 0 to 8, in this order; the union tag on the wire is the kind + 1.
using TransferPayload = std::variant<Offer, OfferReceived, Accept, Refuse, Chunk, Ack, Finish, Verdict, Stop>;

struct TypedTransferFrame {
  TransferId transfer_id;
  TransferPayload payload;
  // Set by the decoder when the received bytes were not aligned for reading in place: the
  // aligned copy that the payload's views point into.
  std::shared_ptr<const void> storage = {};
};

// Field by field, byte views by content.
bool operator==(const TypedTransferFrame& a, const TypedTransferFrame& b);

// The length of chunk `index` of a file of `size` bytes; nothing past the end.
std::optional<std::uint32_t> chunk_len(std::uint64_t size, std::uint32_t index);

}  // namespace relay_lib::file_transfer

template <>
struct std::hash<relay_lib::file_transfer::TransferId> {
  std::size_t operator()(const relay_lib::file_transfer::TransferId& id) const noexcept;
};
