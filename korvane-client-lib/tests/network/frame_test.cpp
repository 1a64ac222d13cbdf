// Splitting a received stream into messages: batch mode, batches only on unidirectional
// streams, and the texts of a refused batch.

#include "network/receiver/frame.hpp"

#include <gtest/gtest.h>

namespace korvane_client_lib::network::receiver {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace stream_batch = relay_lib::transport::stream_batch;

// Encodes real batches, damages a copy of one, and sends each payload through split_frame under
// the two flags that decide its handling: batch mode and stream direction. The outcome is either
// the list of messages in order or an error text.
Bytes batch_of(const std::vector<Bytes>& members) {
  auto encoded = stream_batch::encode_stream_batch(members);
  EXPECT_TRUE(encoded);
  const platform::ByteView view = encoded->as_ref();
  return Bytes(view.begin(), view.end());
}

TEST(FrameSplitTest, MessagesOfAStream) {
  const Bytes batch = batch_of({{1, 2}, {3}, {4, 5, 6}});
  Bytes corrupt = batch;
  corrupt[corrupt.size() / 2] ^= 0xff;
  corrupt[0] = 0xff;  // a root offset far outside the buffer
  // Unlike the corrupt batch, which is refused, these bytes don't count as a batch at all and pass
  // through whole as one message.
  const Bytes single = {9, 9, 9, 9, 9, 9, 9, 9, 9};

  struct Case {
    const char* what;
    Bytes payload;
    bool batch_mode;
    bool bidirectional;
    std::vector<Bytes> expected;
    std::string error;
  };
  // The same batch bytes appear with three flag settings: one message without batch mode, three
  // messages on a unidirectional stream, and a refusal on a bidirectional one.
  const std::vector<Case> cases = {
      {"no batch mode: a batch is one message", batch, false, false, {batch}, ""},
      {"batch mode, single message", single, true, false, {single}, ""},
      {"batch mode, a short payload", Bytes{1, 2}, true, true, {Bytes{1, 2}}, ""},
      {"batch on a unidirectional stream", batch, true, false, {{1, 2}, {3}, {4, 5, 6}}, ""},
      {"batch on a bidirectional stream", batch, true, true, {}, "Incoming stream batch requires unidirectional delivery"},
      {"corrupt batch", corrupt, true, false, {}, "Incoming stream batch rejected: "},
  };
  for (const Case& c : cases) {
    const auto frame = split_frame(c.payload, c.batch_mode, c.bidirectional);
    // An empty error text marks a row that must succeed. Errors are matched by their beginning, so
    // the detail after "rejected: " may vary.
    if (!c.error.empty()) {
      ASSERT_FALSE(frame) << c.what;
      EXPECT_TRUE(frame.error().starts_with(c.error)) << c.what << ": " << frame.error();
      continue;
    }
    ASSERT_TRUE(frame) << c.what << ": " << frame.error();
    std::vector<Bytes> messages;
    // Copied into vectors so that the messages compare by content with the table.
    for (const auto message : frame->messages) messages.emplace_back(message.begin(), message.end());
    EXPECT_EQ(messages, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver
