#pragma once
// The stream batch: 2 to 32 encoded relay packets grouped into one FlatBuffers record
// (file identifier "KMSB") so that they travel on a single unidirectional stream. The
// receive side tells a batch from a single packet without copying either.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/schema/stream_batch_generated.h"

namespace relay_lib::transport::stream_batch {

inline constexpr std::uint16_t FORMAT_VERSION = 1;
inline constexpr std::size_t MIN_MESSAGES = 2;
inline constexpr std::size_t MAX_MESSAGES = 32;
// The wire payload limit (1 MiB + 512): the largest batch, and the largest stream payload
// the decoder accepts.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 1'049'088;
inline constexpr std::string_view FILE_IDENTIFIER = "KMSB";

enum class StreamBatchErrorKind : std::uint8_t {
  PayloadTooLarge,
  InvalidMessageCount,
  EmptyMessage,
  UnsupportedVersion,
  Malformed,
};

struct StreamBatchError {
  StreamBatchErrorKind kind;
  platform::VerifyError verifier_error = platform::VerifyError::Malformed;  // meaningful for Malformed only

  friend bool operator==(const StreamBatchError&, const StreamBatchError&) = default;
};

std::string to_string(const StreamBatchError& error);
// The variant's name; Malformed shows its verifier error as one tuple field.
std::string debug_string(const StreamBatchError& error);

// The finished record, owning the builder's storage.
class EncodedStreamBatch {
 public:
  explicit EncodedStreamBatch(flatbuffers::DetachedBuffer buffer) : buffer_(std::move(buffer)) {}
  platform::ByteView as_ref() const { return {buffer_.data(), buffer_.size()}; }
  operator platform::ByteView() const { return as_ref(); }

 private:
  flatbuffers::DetachedBuffer buffer_;
};

// A verified batch inside received bytes; it lives no longer than they do. (Received
// bytes that are not 16-byte aligned are read from an aligned copy this view shares.)
class StreamBatchRef {
 public:
  using Messages = flatbuffers::Vector<flatbuffers::Offset<korvanemesh::stream_batch::StreamMessage>>;

  StreamBatchRef(platform::ByteView bytes, const korvanemesh::stream_batch::StreamBatch* root,
                 std::shared_ptr<const void> storage)
      : bytes_(bytes), root_(root), storage_(std::move(storage)) {}

  const Messages& messages() const { return *root_->messages(); }
  std::size_t size() const { return messages().size(); }
  // The payload of member `index` (< size()), a view into the received bytes.
  platform::ByteView payload(std::size_t index) const;
  platform::ByteView bytes() const { return bytes_; }

 private:
  platform::ByteView bytes_;
  const korvanemesh::stream_batch::StreamBatch* root_;
  std::shared_ptr<const void> storage_;
};

// A received stream payload that is not a batch: one packet, unchecked.
struct Single {
  platform::ByteView payload;
};

using StreamPayload = std::variant<Single, StreamBatchRef>;

template <class T>
concept WireBytes = std::convertible_to<T, platform::ByteView>;

namespace detail {
std::expected<EncodedStreamBatch, StreamBatchError> encode_views(std::span<const platform::ByteView> packets);
}

// Groups the packets, in order, into one record; copies their bytes and keeps nothing.
template <std::ranges::input_range Packets>
  requires WireBytes<std::ranges::range_reference_t<Packets>>
std::expected<EncodedStreamBatch, StreamBatchError> encode_stream_batch(Packets&& packets) {
  std::array<platform::ByteView, MAX_MESSAGES> views;
  std::size_t count = 0;
  for (auto&& packet : packets) {
    if (count == MAX_MESSAGES) return std::unexpected(StreamBatchError{StreamBatchErrorKind::InvalidMessageCount});
    views[count++] = static_cast<platform::ByteView>(packet);
  }
  return detail::encode_views(std::span<const platform::ByteView>(views.data(), count));
}

std::expected<StreamPayload, StreamBatchError> decode_stream_payload(platform::ByteView payload);

}  // namespace relay_lib::transport::stream_batch
