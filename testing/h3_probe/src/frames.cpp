/*
 * Writes the frames a probe sends and takes a message stream apart again, whatever the sizes of
 * the pieces it arrives in. feed() collects a frame header byte by byte, has begin_frame() judge
 * it, passes the payload on and lets end_frame() decode a completed field section; whether type_
 * is set tells payload from header. The first error feed() meets stays in failed_ and answers
 * later calls of feed() and finish(). Call finish() when the stream ends, since feed() cannot know
 * that a message stops early.
 */
#include "h3_probe/frames.hpp"

#include <algorithm>

namespace h3_probe {
namespace frames_detail {

// Frame types a request stream must not carry (RFC 9114 §7.2): CANCEL_PUSH, SETTINGS,
// GOAWAY and MAX_PUSH_ID; PUSH_PROMISE, since a probe never allows pushes; and the types
// reserved because HTTP/2 used them (§7.2.8).
bool forbidden_on_request_stream(std::uint64_t type) {
  // Types not listed pass, even unknown ones such as 0x21; feed() then drops their payload.
  switch (type) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0d: return true;
    default: return false;
  }
}

}  // namespace frames_detail

Bytes control_stream_preamble() {
  Bytes out;
  put_varint(out, CONTROL_STREAM_TYPE);
  put_varint(out, FRAME_SETTINGS);
  put_varint(out, 0);
  return out;
}

Bytes headers_frame(std::span<const Field> fields) {
  // Encoded first because the length goes ahead of the section.
  Bytes section = encode_field_section(fields);
  Bytes out;
  put_varint(out, FRAME_HEADERS);
  put_varint(out, section.size());
  out.insert(out.end(), section.begin(), section.end());
  return out;
}

// The caller must follow this with exactly length payload bytes, or the peer looks for the next
// frame in the wrong place.
Bytes data_frame_header(std::uint64_t length) {
  Bytes out;
  put_varint(out, FRAME_DATA);
  put_varint(out, length);
  return out;
}

MessageReader::MessageReader(BodySink sink) : sink_(std::move(sink)) {}

std::expected<void, ProbeError> MessageReader::feed(ByteView bytes) {
  if (failed_) return std::unexpected(*failed_);
  auto fail = [this](ProbeError error) {
    failed_ = error;
    return std::unexpected(error);
  };
  while (!bytes.empty()) {
    if (!type_) {
      frame_header_.push_back(bytes[0]);
      bytes = bytes.subspan(1);
      // take_varint() shrinks the view it reads, so each new byte retries the whole header on a
      // fresh view until type and length are both complete.
      ByteView header(frame_header_);
      auto type = take_varint(header);
      auto length = type ? take_varint(header) : std::nullopt;
      if (!length) continue;
      type_ = *type;
      left_ = *length;
      frame_header_.clear();
      if (auto begun = begin_frame(); !begun) return fail(begun.error());
    } else {
      // With left_ at 5 and 2 bytes at hand, part gets 2 and the other 3 are awaited. The minimum
      // is taken in 64 bits, so a huge left_ is not cut before the comparison.
      ByteView part = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size())));
      bytes = bytes.subspan(part.size());
      left_ -= part.size();
      if (*type_ == FRAME_HEADERS) {
        section_.insert(section_.end(), part.begin(), part.end());
      } else if (*type_ == FRAME_DATA) {
        body_length_ += part.size();
        if (sink_) {
          sink_(part);
        } else {
          body_.insert(body_.end(), part.begin(), part.end());
        }
      }
    }
    // Tested after the header branch too, so that a frame of length 0 ends at once; otherwise
    // finish() would take it for a truncated one.
    if (type_ && left_ == 0) {
      if (auto ended = end_frame(); !ended) return fail(ended.error());
    }
  }
  return {};
}

std::expected<void, ProbeError> MessageReader::begin_frame() {
  if (frames_detail::forbidden_on_request_stream(*type_)) return std::unexpected(ProbeError::UnexpectedFrame);
  // DATA before the headers, or anything but unknown frames after the trailers.
  if ((*type_ == FRAME_DATA || *type_ == FRAME_HEADERS) && trailers_) {
    return std::unexpected(ProbeError::UnexpectedFrame);
  }
  if (*type_ == FRAME_DATA && !headers_) return std::unexpected(ProbeError::UnexpectedFrame);
  // Judged by the announced length, before any of the section is buffered.
  if (*type_ == FRAME_HEADERS && left_ > MAX_FIELD_SECTION) return std::unexpected(ProbeError::FieldSectionTooLarge);
  return {};
}

// The first field section becomes the headers and the second the trailers; begin_frame() refuses a
// third. Resetting type_ makes feed() read a new frame header next.
std::expected<void, ProbeError> MessageReader::end_frame() {
  const std::uint64_t type = *type_;
  type_.reset();
  if (type != FRAME_HEADERS) return {};
  auto fields = decode_field_section(section_);
  section_.clear();
  if (!fields) return std::unexpected(fields.error());
  (headers_ ? trailers_ : headers_) = std::move(*fields);
  return {};
}

std::expected<void, ProbeError> MessageReader::finish() {
  if (failed_) return std::unexpected(*failed_);
  // Either a payload is still due or a frame header has only partly arrived.
  if (type_ || !frame_header_.empty()) return std::unexpected(ProbeError::Truncated);
  if (!headers_) return std::unexpected(ProbeError::MissingHeaders);
  return {};
}

}  // namespace h3_probe
