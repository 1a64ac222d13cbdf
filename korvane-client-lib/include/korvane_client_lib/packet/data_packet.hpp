#pragma once
// Data packets: what peers exchange besides chat messages, as the data of a block. The
// record decodes into one of four kinds; a call signal is handed to the application as the
// text "SIGNAL:" followed by its compact JSON form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/flatbuffers_verifier.hpp"

namespace korvane_client_lib::packet {

struct CallSignal {
  enum class Kind : std::uint8_t { Request = 0, Accept = 1, Reject = 2, End = 3 };
  Kind kind = Kind::Request;
  bool video = false;  // Request only

  // {"Request":{"video":true}}, "Accept", "Reject" or "End".
  std::string to_json() const;
  bool operator==(const CallSignal&) const = default;
};

// The text the application receives for a call signal.
inline constexpr std::string_view SIGNAL_PREFIX = "SIGNAL:";
std::string signal_text(const CallSignal& signal);

// Why a data-packet record was refused.
struct DataPacketError {
  enum class Kind : std::uint8_t { Record = 0, UnknownMediaType = 1, UnknownSignalType = 2, UnknownPacketType = 3 };
  Kind kind = Kind::UnknownPacketType;
  platform::VerifyError record{};  // Record: why the table failed verification
  bool operator==(const DataPacketError&) const = default;
};

// "FlatBuffer DataPacket error: ...", "Unknown media type", "Unknown signal type",
// "Unknown packet type".
std::string to_string(const DataPacketError& error);

struct DataPacket {
  enum class Kind : std::uint8_t { Data = 0, Media = 1, CallSignal = 2, StreamChunk = 3 };

  Kind kind = Kind::Data;
  std::vector<std::uint8_t> data;  // every kind but CallSignal
  std::uint8_t media_type = 0;     // Media: 0 or 1
  CallSignal signal;               // CallSignal

  // Verifies the table (no file identifier) and decides its kind.
  static std::expected<DataPacket, DataPacketError> from_fb_bytes(platform::ByteView bytes);
  bool operator==(const DataPacket&) const = default;
};

// A stream chunk's payload: one byte L, L bytes of media type (UTF-8; empty is "default"),
// then the chunk. Nothing when it is empty, shorter than 1 + L, or its type is not UTF-8.
struct StreamChunk {
  std::string_view media_type;
  platform::ByteView chunk;
};
std::optional<StreamChunk> parse_stream_chunk(platform::ByteView payload);

}  // namespace korvane_client_lib::packet
