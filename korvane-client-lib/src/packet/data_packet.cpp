/*
 * Turns received bytes into a typed data packet, and call signals and errors into text. The
 * FlatBuffer is verified before a field is read, and then the packet type selects which further
 * fields are checked and copied. A stream chunk's inner layout is not looked at here, because its
 * data may still be encrypted; parse_stream_chunk reads it later from the plain payload.
 */
#include "korvane_client_lib/packet/data_packet.hpp"

#include "korvane_client_lib/schema/data_packet_generated.h"
#include "platform/flatbuffers_verifier.hpp"
#include "platform/utf8.hpp"

namespace korvane_client_lib::packet {

namespace data_packet_detail {
namespace wire = korvanemesh::packet;

constexpr platform::VerifyLimits DATA_PACKET_LIMITS{.max_bytes = std::size_t{1} << 31};
constexpr std::string_view DEFAULT_MEDIA_TYPE = "default";
}  // namespace data_packet_detail

std::string CallSignal::to_json() const {
  switch (kind) {
    // Only a request carries the video flag; the other kinds are bare JSON strings, quotes
    // included.
    case Kind::Request: return video ? R"({"Request":{"video":true}})" : R"({"Request":{"video":false}})";
    case Kind::Accept: return R"("Accept")";
    case Kind::Reject: return R"("Reject")";
    case Kind::End: return R"("End")";
  }
  return R"("End")";
}

std::string signal_text(const CallSignal& signal) { return std::string(SIGNAL_PREFIX) + signal.to_json(); }

std::string to_string(const DataPacketError& error) {
  using Kind = DataPacketError::Kind;
  switch (error.kind) {
    case Kind::Record: return "FlatBuffer DataPacket error: " + std::string(platform::to_string(error.record));
    case Kind::UnknownMediaType: return "Unknown media type";
    case Kind::UnknownSignalType: return "Unknown signal type";
    case Kind::UnknownPacketType: return "Unknown packet type";
  }
  return "Unknown packet type";
}

std::expected<DataPacket, DataPacketError> DataPacket::from_fb_bytes(platform::ByteView bytes) {
  using namespace data_packet_detail;
  using ErrorKind = DataPacketError::Kind;
  auto verified = platform::verify_buffer<wire::DataPacket>(bytes, DATA_PACKET_LIMITS);
  if (!verified) return std::unexpected(DataPacketError{ErrorKind::Record, verified.error()});
  const wire::DataPacket& table = **verified;

  DataPacket packet;
  // An absent data field leaves the packet's data empty and is not an error.
  if (const auto* data = table.data()) packet.data.assign(data->begin(), data->end());
  switch (table.packet_type()) {
    case 0: packet.kind = Kind::Data; break;
    case 1:
      if (table.media_type() > 1) return std::unexpected(DataPacketError{ErrorKind::UnknownMediaType});
      packet.kind = Kind::Media;
      packet.media_type = table.media_type();
      break;
    case 2: {
      const auto signal = static_cast<std::uint8_t>(table.signal_type());
      // Checked before the cast below, so that only the values 0 to 3 become a CallSignal::Kind.
      if (signal > 3) return std::unexpected(DataPacketError{ErrorKind::UnknownSignalType});
      packet.kind = Kind::CallSignal;
      // The video flag is kept only for signal 0; on the others a set flag is dropped.
      packet.signal = CallSignal{static_cast<CallSignal::Kind>(signal), signal == 0 && table.signal_video()};
      packet.data.clear();  // a signal's data is ignored
      break;
    }
    case 3: packet.kind = Kind::StreamChunk; break;
    default: return std::unexpected(DataPacketError{ErrorKind::UnknownPacketType});
  }
  return packet;
}

// Layout: one length byte, that many bytes of media type, then the chunk. For 03 'c' 'a' 'm' AA BB
// the length is 3, the size 6 passes the minimum of 4, the media type is "cam" and the chunk is AA
// BB.
std::optional<StreamChunk> parse_stream_chunk(platform::ByteView payload) {
  if (payload.empty()) return std::nullopt;
  const std::size_t length = payload[0];
  // Equality passes, so a chunk may be empty: the single byte 00 gives the default media type and
  // no chunk bytes.
  if (payload.size() < 1 + length) return std::nullopt;
  const std::string_view media_type = platform::as_text(payload.subspan(1, length));
  if (!platform::is_valid_utf8(media_type)) return std::nullopt;
  return StreamChunk{media_type.empty() ? data_packet_detail::DEFAULT_MEDIA_TYPE : media_type,
                     payload.subspan(1 + length)};
}

}  // namespace korvane_client_lib::packet
