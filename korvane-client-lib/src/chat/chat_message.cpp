/*
 * Converts a chat message to and from its FlatBuffers record. Encoding sizes a builder from the
 * body, then writes the strings and the body before the table that refers to them. Decoding
 * verifies the raw buffer first, then reads the table and refuses a timestamp outside the calendar
 * range or an id that is too long. Timestamps travel as whole milliseconds and are held as seconds
 * plus nanoseconds.
 */
#include "korvane_client_lib/chat/chat_message.hpp"

#include <chrono>
#include <string>

#include "korvane_client_lib/schema/chat_generated.h"
#include "platform/flatbuffers_verifier.hpp"

namespace korvane_client_lib::chat {

namespace chat_message_detail {

namespace schema = korvanemesh::chat;

constexpr std::int64_t SECONDS_PER_DAY = 86'400;
constexpr std::int64_t NANOS_PER_MILLI = 1'000'000;
// The days of the first and the last date std::chrono::year can name.
constexpr std::int64_t FIRST_DAY =
    std::chrono::sys_days{std::chrono::year::min() / std::chrono::January / 1}.time_since_epoch().count();
constexpr std::int64_t LAST_DAY =
    std::chrono::sys_days{std::chrono::year::max() / std::chrono::December / 31}.time_since_epoch().count();

// Rounds towards negative infinity, where C++ division rounds towards zero, so instants before
// 1970 fall in the right second and day: -1 / 1000 gives 0 and is corrected to -1. The divisor
// must be positive.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::optional<Timestamp> timestamp_from_millis(std::int64_t millis) {
  const std::int64_t seconds = floor_div(millis, 1000);
  const std::int64_t days = floor_div(seconds, SECONDS_PER_DAY);
  // Checked before seconds is multiplied back, which keeps that product far from the 64-bit
  // limits. For -1 ms, seconds and days are both -1 and the remainder is 999 ms, so the
  // nanoseconds are not negative.
  if (days < FIRST_DAY || days > LAST_DAY) return std::nullopt;
  return Timestamp{seconds, static_cast<std::uint32_t>((millis - seconds * 1000) * NANOS_PER_MILLI)};
}

// Undoes timestamp_from_millis: seconds -1 with 999,000,000 ns gives -1 again. Anything finer than
// a millisecond is dropped.
std::int64_t millis_of(const Timestamp& timestamp) {
  return timestamp.seconds * 1000 + static_cast<std::int64_t>(timestamp.nanoseconds) / NANOS_PER_MILLI;
}

}  // namespace chat_message_detail

platform::ByteView bytes_of(const Body& body) {
  if (const auto* text = std::get_if<std::string>(&body)) return platform::as_bytes(*text);
  return std::get<std::vector<std::uint8_t>>(body);
}

std::vector<std::uint8_t> ChatMessage::to_fb_bytes() const {
  flatbuffers::FlatBufferBuilder builder(bytes_of(body).size() + 256);
  builder.Finish(create_fb(builder));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

flatbuffers::Offset<korvanemesh::chat::ChatMessage> ChatMessage::create_fb(
    flatbuffers::FlatBufferBuilder& builder) const {
  namespace detail = chat_message_detail;
  // FlatBuffers forbids creating a string or vector while a table is under construction, so every
  // offset is made before the table builder starts.
  const auto id_offset = builder.CreateString(id);
  const auto sender_offset = builder.CreateString(sender);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> payload_offset;
  flatbuffers::Offset<flatbuffers::String> content_offset;
  // Exactly one of the two offsets is set. An empty vector still gets an offset, so an empty
  // binary body does not come back as text.
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&body)) {
    payload_offset = builder.CreateVector(*bytes);
  } else {
    content_offset = builder.CreateString(std::get<std::string>(body));
  }
  detail::schema::ChatMessageBuilder table(builder);
  // 0 stands for no latency on the wire, so a measured latency of 0 reads back as absent.
  table.add_ack_latency(ack_latency.value_or(0));
  table.add_timestamp_millis(detail::millis_of(timestamp));
  if (!payload_offset.IsNull()) table.add_payload(payload_offset);
  if (!content_offset.IsNull()) table.add_content(content_offset);
  table.add_sender(sender_offset);
  table.add_id(id_offset);
  if (acked) table.add_acked(true);
  if (is_outgoing) table.add_is_outgoing(true);
  return table.Finish();
}

std::string to_string(const ChatMessageError& error) {
  using Kind = ChatMessageError::Kind;
  switch (error.kind) {
    case Kind::Record: return "FlatBuffer ChatMessage error: " + std::string(platform::to_string(error.record));
    case Kind::TimestampOutOfRange:
      return "ChatMessage timestamp out of range: " + std::to_string(error.timestamp_millis);
    case Kind::IdTooLong:
      return "ChatMessage id length " + std::to_string(error.id_bytes) + " exceeds " +
             std::to_string(MAX_ID_BYTES) + " bytes";
  }
  return "FlatBuffer ChatMessage error: " + std::string(platform::to_string(error.record));
}

std::expected<ChatMessage, ChatMessageError> ChatMessage::from_fb_bytes(platform::ByteView bytes) {
  // The table accessors follow offsets without bounds checks, so from_fb must be given only a
  // table that has passed verification.
  auto verified = platform::verify_buffer<korvanemesh::chat::ChatMessage>(
      bytes, {.max_bytes = FLATBUFFERS_MAX_BUFFER_SIZE, .max_depth = 64, .max_tables = 1'000'000});
  if (!verified) return std::unexpected(ChatMessageError{.kind = ChatMessageError::Kind::Record, .record = verified.error()});
  return from_fb(**verified);
}

std::expected<ChatMessage, ChatMessageError> ChatMessage::from_fb(const korvanemesh::chat::ChatMessage& table) {
  const std::int64_t millis = table.timestamp_millis();
  const auto timestamp = chat_message_detail::timestamp_from_millis(millis);
  if (!timestamp) {
    return std::unexpected(
        ChatMessageError{.kind = ChatMessageError::Kind::TimestampOutOfRange, .timestamp_millis = millis});
  }
  ChatMessage message;
  message.timestamp = *timestamp;
  // A payload wins when both fields are present; with neither, the body is empty text.
  if (const auto* payload = table.payload()) {
    message.body = std::vector<std::uint8_t>(payload->begin(), payload->end());
  } else {
    message.body = table.content() != nullptr ? table.content()->str() : std::string();
  }
  if (table.ack_latency() != 0) message.ack_latency = table.ack_latency();
  message.id = table.id() != nullptr ? table.id()->str() : std::string();
  // The limit counts bytes, not characters, and an id of exactly MAX_ID_BYTES is accepted.
  if (message.id.size() > MAX_ID_BYTES) {
    return std::unexpected(ChatMessageError{.kind = ChatMessageError::Kind::IdTooLong, .id_bytes = message.id.size()});
  }
  message.sender = table.sender() != nullptr ? table.sender()->str() : std::string();
  message.is_outgoing = table.is_outgoing();
  message.acked = table.acked();
  return message;
}

}  // namespace korvane_client_lib::chat
