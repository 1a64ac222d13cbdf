#pragma once
// The store-and-forward chat message: the FlatBuffers table "korvanemesh.chat.ChatMessage"
// (no file identifier) and the record it is read into and written from.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "platform/flatbuffers_verifier.hpp"

namespace korvanemesh::chat {
struct ChatMessage;
}

namespace korvane_client_lib::chat {

inline constexpr std::size_t MAX_ID_BYTES = 128;

// The body is text or bytes; which one is part of a message's identity.
enum class BodyKind : std::uint8_t { Text = 0, Bytes = 1 };
using Body = std::variant<std::string, std::vector<std::uint8_t>>;
inline BodyKind kind_of(const Body& body) { return static_cast<BodyKind>(body.index()); }
platform::ByteView bytes_of(const Body& body);

// An instant in UTC with nanosecond precision over the whole calendar range (years
// -32767 to 32767), wider than a nanosecond count in 64 bits could hold.
struct Timestamp {
  std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z, rounded down
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Why a chat-message record was refused.
struct ChatMessageError {
  enum class Kind : std::uint8_t { Record = 0, TimestampOutOfRange = 1, IdTooLong = 2 };
  Kind kind = Kind::Record;
  platform::VerifyError record{};  // Record: why the table failed verification
  std::int64_t timestamp_millis = 0;  // TimestampOutOfRange
  std::size_t id_bytes = 0;           // IdTooLong
  bool operator==(const ChatMessageError&) const = default;
};

// "FlatBuffer ChatMessage error: {}", "ChatMessage timestamp out of range: {}",
// "ChatMessage id length {} exceeds {} bytes".
std::string to_string(const ChatMessageError& error);

struct ChatMessage {
  std::string id;
  std::string sender;
  Body body;
  Timestamp timestamp;
  bool is_outgoing = false;
  bool acked = false;
  std::optional<std::int64_t> ack_latency;  // absent when the wire holds 0

  std::vector<std::uint8_t> to_fb_bytes() const;
  flatbuffers::Offset<korvanemesh::chat::ChatMessage> create_fb(flatbuffers::FlatBufferBuilder& builder) const;

  static std::expected<ChatMessage, ChatMessageError> from_fb_bytes(platform::ByteView bytes);
  static std::expected<ChatMessage, ChatMessageError> from_fb(const korvanemesh::chat::ChatMessage& table);

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace korvane_client_lib::chat
