// The chat record: what a buffer decodes to, each decoding error with its text, and that
// encoding gives back the record.

#include <gtest/gtest.h>

#include <limits>

#include "korvane_client_lib/chat/chat_message.hpp"
#include "korvane_client_lib/schema/chat_generated.h"

namespace korvane_client_lib::chat {
namespace {

namespace schema = korvanemesh::chat;

// An empty optional leaves the field out of the table, which is different from writing an empty
// string or vector. The two integers have no absent state here: they start at 0 and are always
// handed to the builder.
struct Fields {
  std::optional<std::string> id;
  std::optional<std::string> sender;
  std::optional<std::string> content;
  std::optional<std::vector<std::uint8_t>> payload;
  std::int64_t timestamp_millis = 0;
  std::int64_t ack_latency = 0;
};

// Strings and vectors are created before the ChatMessageBuilder exists, because FlatBuffers does
// not allow another object to be built while a table is open. Moving a CreateString call below the
// builder would trip its nesting assertion. The finished bytes are copied into the returned
// vector, since the builder frees its buffer on return.
std::vector<std::uint8_t> table(const Fields& fields) {
  flatbuffers::FlatBufferBuilder builder;
  const auto id = fields.id ? builder.CreateString(*fields.id) : 0;
  const auto sender = fields.sender ? builder.CreateString(*fields.sender) : 0;
  const auto content = fields.content ? builder.CreateString(*fields.content) : 0;
  const auto payload = fields.payload ? builder.CreateVector(*fields.payload) : 0;
  schema::ChatMessageBuilder message(builder);
  // The test is on the optional, not on its content, so an id set to an empty string is still
  // written as present.
  if (fields.id) message.add_id(id);
  if (fields.sender) message.add_sender(sender);
  if (fields.content) message.add_content(content);
  if (fields.payload) message.add_payload(payload);
  message.add_timestamp_millis(fields.timestamp_millis);
  message.add_ack_latency(fields.ack_latency);
  builder.Finish(message.Finish());
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// A table whose fields are set by `change`, the others left out.
template <class Change>
Fields with(Change change) {
  Fields fields;
  change(fields);
  return fields;
}

// Precondition: the fields must be ones that decoding refuses, since error() may not be called on
// an expected that holds a value.
ChatMessageError error_kind_of(const Fields& fields) { return ChatMessage::from_fb_bytes(table(fields)).error(); }
std::string error_of(const Fields& fields) { return to_string(error_kind_of(fields)); }

TEST(ChatMessage, DecodesTheBodyTimestampAndLatency) {
  // A table without content or payload still decodes: the body becomes empty text, and the latency
  // of 0 reads as absent.
  auto empty = ChatMessage::from_fb_bytes(table({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, Body(std::string()));
  EXPECT_EQ(empty->id, "");
  EXPECT_FALSE(empty->ack_latency);

  // When a table carries both kinds of body, the payload wins and the text is dropped.
  auto both = ChatMessage::from_fb_bytes(table(with([](Fields& f) {
    f.content = "text";
    f.payload = std::vector<std::uint8_t>{1, 2};
  })));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->body, Body(std::vector<std::uint8_t>{1, 2}));

  // Times before 1970 round the seconds down and keep the nanoseconds positive: -1 ms becomes -1 s
  // plus 999,000,000 ns.
  auto before_epoch = ChatMessage::from_fb_bytes(table(with([](Fields& f) {
    f.timestamp_millis = -1;
    f.ack_latency = 7;
  })));
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(before_epoch->timestamp, (Timestamp{-1, 999'000'000}));  // 1969-12-31 23:59:59.999
  EXPECT_EQ(before_epoch->ack_latency, 7);
}

TEST(ChatMessage, RefusesWithItsThreeTexts) {
  // The bound is inclusive and counted in bytes: 128 passes, 129 is refused.
  EXPECT_TRUE(ChatMessage::from_fb_bytes(table(with([](Fields& f) { f.id = std::string(128, 'i'); }))));
  EXPECT_EQ(error_of(with([](Fields& f) { f.id = std::string(129, 'i'); })), "ChatMessage id length 129 exceeds 128 bytes");
  EXPECT_EQ(error_kind_of(with([](Fields& f) { f.id = std::string(129, 'i'); })).kind, ChatMessageError::Kind::IdTooLong);
  // The largest int64 of milliseconds is about 292 million years, beyond what decoding accepts, so
  // it is refused rather than wrapped. The message quotes the raw millisecond value.
  EXPECT_EQ(error_kind_of(with([](Fields& f) { f.timestamp_millis = std::numeric_limits<std::int64_t>::max(); })).kind,
            ChatMessageError::Kind::TimestampOutOfRange);
  EXPECT_EQ(error_of(with([](Fields& f) { f.timestamp_millis = std::numeric_limits<std::int64_t>::max(); })),
            "ChatMessage timestamp out of range: 9223372036854775807");
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, so the sender is not valid text. Only
  // the prefix is compared; rfind with position 0 is a starts-with test.
  EXPECT_EQ(error_of(with([](Fields& f) { f.sender = std::string("bad\xC3", 4); })).rfind("FlatBuffer ChatMessage error: ", 0), 0u);
  // Three bytes cannot even hold the four-byte root offset a FlatBuffer begins with.
  EXPECT_EQ(to_string(ChatMessage::from_fb_bytes(std::vector<std::uint8_t>{1, 2, 3}).error()).rfind("FlatBuffer ChatMessage error: ", 0),
            0u);
}

TEST(ChatMessage, EncodingGivesTheRecordBack) {
  ChatMessage message;
  message.id = "id-1";
  message.sender = "sender";
  message.body = std::vector<std::uint8_t>{0, 255};
  message.timestamp = Timestamp{1'700'000'000, 1'500'000};  // 1.5 ms past the second
  message.is_outgoing = true;
  auto decoded = ChatMessage::from_fb_bytes(message.to_fb_bytes());
  ASSERT_TRUE(decoded);
  ChatMessage expected = message;
  expected.timestamp.nanoseconds = 1'000'000;  // whole milliseconds on the wire
  EXPECT_EQ(*decoded, expected);

  // An absent latency and a latency of 0 are written alike and read as absent.
  ChatMessage zero = message;
  zero.ack_latency = 0;
  // Comparing the encoded bytes shows that the two states cannot be told apart after encoding, so
  // a caller must not rely on a 0 latency surviving the trip.
  EXPECT_EQ(zero.to_fb_bytes(), message.to_fb_bytes());
  EXPECT_FALSE(ChatMessage::from_fb_bytes(zero.to_fb_bytes())->ack_latency);
}

}  // namespace
}  // namespace korvane_client_lib::chat
