#include "relay_lib/transport/stream_batch.hpp"

#include <algorithm>

#include "../util/verify_flatbuffer.hpp"

namespace relay_lib::transport::stream_batch {

namespace wire = korvanemesh::stream_batch;

namespace {

std::unexpected<StreamBatchError> fail(StreamBatchErrorKind kind) { return std::unexpected(StreamBatchError{kind}); }

}  // namespace

std::string to_string(const StreamBatchError& error) {
  switch (error.kind) {
    case StreamBatchErrorKind::PayloadTooLarge: return "stream batch exceeds maximum receive size";
    case StreamBatchErrorKind::InvalidMessageCount: return "stream batch has an invalid message count";
    case StreamBatchErrorKind::EmptyMessage: return "stream batch contains an empty message";
    case StreamBatchErrorKind::UnsupportedVersion: return "stream batch has an unsupported version";
    case StreamBatchErrorKind::Malformed:
      return "stream batch is malformed: " + std::string(platform::to_string(error.verifier_error));
  }
  return "stream batch error";
}

std::string debug_string(const StreamBatchError& error) {
  switch (error.kind) {
    case StreamBatchErrorKind::PayloadTooLarge: return "PayloadTooLarge";
    case StreamBatchErrorKind::InvalidMessageCount: return "InvalidMessageCount";
    case StreamBatchErrorKind::EmptyMessage: return "EmptyMessage";
    case StreamBatchErrorKind::UnsupportedVersion: return "UnsupportedVersion";
    case StreamBatchErrorKind::Malformed:
      return "Malformed(" + std::string(platform::to_string(error.verifier_error)) + ")";
  }
  return "Unknown";
}

platform::ByteView StreamBatchRef::payload(std::size_t index) const {
  return util::byte_view(messages().Get(static_cast<flatbuffers::uoffset_t>(index))->payload());
}

namespace detail {

std::expected<EncodedStreamBatch, StreamBatchError> encode_views(std::span<const platform::ByteView> packets) {
  if (packets.size() < MIN_MESSAGES || packets.size() > MAX_MESSAGES) {
    return fail(StreamBatchErrorKind::InvalidMessageCount);
  }
  // Packet order decides which of an empty or an oversized packet is reported.
  std::size_t total = 0;
  for (const auto& packet : packets) {
    if (packet.empty()) return fail(StreamBatchErrorKind::EmptyMessage);
    if (packet.size() > MAX_PAYLOAD_BYTES - total) return fail(StreamBatchErrorKind::PayloadTooLarge);
    total += packet.size();
  }

  flatbuffers::FlatBufferBuilder builder(packets.size() * 64 + total + 128);
  std::array<flatbuffers::Offset<wire::StreamMessage>, MAX_MESSAGES> members;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Each member starts on a 16-byte boundary, so that its own reader can read it in place.
    builder.ForceVectorAlignment(packets[i].size(), 1, 16);
    auto payload = builder.CreateVector(packets[i].data(), packets[i].size());
    members[i] = wire::CreateStreamMessage(builder, payload);
  }
  auto messages = builder.CreateVector(members.data(), packets.size());
  auto root = wire::CreateStreamBatch(builder, FORMAT_VERSION, messages);
  wire::FinishStreamBatchBuffer(builder, root);
  // Framing adds bytes, so payloads within the limit can still make a record over it.
  if (builder.GetSize() > MAX_PAYLOAD_BYTES) return fail(StreamBatchErrorKind::PayloadTooLarge);
  return EncodedStreamBatch(builder.Release());
}

}  // namespace detail

std::expected<StreamPayload, StreamBatchError> decode_stream_payload(platform::ByteView payload) {
  if (payload.size() > MAX_PAYLOAD_BYTES) return fail(StreamBatchErrorKind::PayloadTooLarge);
  if (!util::has_file_identifier(payload, FILE_IDENTIFIER)) return Single{payload};

  auto record = util::verify_record<wire::StreamBatch>(payload, {.max_bytes = util::DEFAULT_MAX_BYTES},
                                                      platform::FileIdentifier("KMSB"));
  if (!record) return std::unexpected(StreamBatchError{StreamBatchErrorKind::Malformed, record.error()});
  const wire::StreamBatch* batch = record->root;
  if (batch->version() != FORMAT_VERSION) return fail(StreamBatchErrorKind::UnsupportedVersion);
  const auto* messages = batch->messages();
  if (messages->size() < MIN_MESSAGES || messages->size() > MAX_MESSAGES) {
    return fail(StreamBatchErrorKind::InvalidMessageCount);
  }
  for (const auto* message : *messages) {
    if (message->payload()->size() == 0) return fail(StreamBatchErrorKind::EmptyMessage);
  }
  return StreamBatchRef(record->bytes, batch, std::move(record->storage));
}

}  // namespace relay_lib::transport::stream_batch
