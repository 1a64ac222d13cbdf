#pragma once
// HTTP/3 framing (RFC 9114 §6 and §7): what a probe writes on its control and request
// streams, and a reader for the HTTP message on a request stream.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "h3_probe/qpack.hpp"
#include "h3_probe/wire.hpp"

namespace h3_probe {

inline constexpr std::uint64_t FRAME_DATA = 0x00;
inline constexpr std::uint64_t FRAME_HEADERS = 0x01;
inline constexpr std::uint64_t FRAME_SETTINGS = 0x04;
inline constexpr std::uint64_t CONTROL_STREAM_TYPE = 0x00;
// The application error code of a clean CONNECTION_CLOSE or stream end (RFC 9114 §8.1).
inline constexpr std::uint64_t H3_NO_ERROR = 0x100;
// A peer closed its control stream, which lives as long as the connection (RFC 9114 §6.2.1).
inline constexpr std::uint64_t H3_CLOSED_CRITICAL_STREAM = 0x104;

// The start of the control stream each side must open (a unidirectional stream): its type
// and an empty SETTINGS frame, which leaves every setting at its default: no QPACK dynamic
// table, no blocked streams, no field section size limit.
Bytes control_stream_preamble();

// A HEADERS frame carrying fields.
Bytes headers_frame(std::span<const Field> fields);
// The type and length of a DATA frame whose payload of length bytes follows.
Bytes data_frame_header(std::uint64_t length);

// Reads the HTTP message on a request stream as its bytes arrive: HEADERS, any DATA,
// optionally trailing HEADERS. DATA payloads go to the sink as they come (a download of
// any size needs no buffer); frames of unknown type are skipped (RFC 9114 §9).
class MessageReader {
 public:
  using BodySink = std::function<void(ByteView)>;
  // The largest field section read; a peer sending more is refused.
  static constexpr std::uint64_t MAX_FIELD_SECTION = 64 * 1024;

  // Without a sink the body is kept in body().
  explicit MessageReader(BodySink sink = {});

  std::expected<void, ProbeError> feed(ByteView bytes);
  // The stream's FIN: the message must have its HEADERS and end between frames.
  std::expected<void, ProbeError> finish();

  const std::optional<std::vector<Field>>& headers() const { return headers_; }
  const std::optional<std::vector<Field>>& trailers() const { return trailers_; }
  std::uint64_t body_length() const { return body_length_; }
  const Bytes& body() const { return body_; }

 private:
  // Checks the frame just announced and prepares for its payload.
  std::expected<void, ProbeError> begin_frame();
  std::expected<void, ProbeError> end_frame();

  BodySink sink_;
  Bytes frame_header_;  // type and length, while incomplete
  std::optional<std::uint64_t> type_;  // of the frame being read
  std::uint64_t left_ = 0;  // payload bytes of that frame still to come
  Bytes section_;  // payload of a HEADERS frame being read
  std::optional<std::vector<Field>> headers_;
  std::optional<std::vector<Field>> trailers_;
  std::uint64_t body_length_ = 0;
  Bytes body_;
  std::optional<ProbeError> failed_;
};

}  // namespace h3_probe
