// Mailbox records written by independent code (tools/golden/records.py).

#include <gtest/gtest.h>

#include "../api/records_vectors.hpp"
#include "relay_lib/mailbox/delivery.hpp"

namespace relay_lib::mailbox {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MailboxGolden, AttemptsDecodeAndReceiptsEncodeTheSameBytes) {
  const auto& v = test::records_vectors()["mailbox"];
  const Bytes id = test::record_bytes(v["message_id"]);
  const Bytes payload = test::record_bytes(v["payload"]);
  std::array<std::uint8_t, 32> id_bytes;
  std::copy(id.begin(), id.end(), id_bytes.begin());

  const Bytes attempt = test::record_bytes(v["attempt"]);
  auto decoded = decode_delivery_attempt(attempt);
  ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
  EXPECT_EQ(decoded->message_id, MailboxMessageId(id_bytes));
  EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()), payload);

  const Bytes empty = test::record_bytes(v["empty_attempt"]);
  auto empty_decoded = decode_delivery_attempt(empty);
  ASSERT_TRUE(empty_decoded.has_value());
  EXPECT_TRUE(empty_decoded->payload.empty());

  EXPECT_EQ(encode_delivery_receipt(MailboxMessageId(id_bytes)), test::record_bytes(v["receipt"]));
}

}  // namespace
}  // namespace relay_lib::mailbox
