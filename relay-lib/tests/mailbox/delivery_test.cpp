#include "relay_lib/mailbox/delivery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay_lib/schema/mailbox_generated.h"

namespace relay_lib::mailbox {
namespace {

namespace wire = korvanemesh::mailbox;
using Bytes = std::vector<std::uint8_t>;

Bytes attempt(std::optional<Bytes> message_id, std::optional<Bytes> payload) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> id, body;
  if (message_id) id = fbb.CreateVector(*message_id);
  if (payload) body = fbb.CreateVector(*payload);
  fbb.Finish(wire::CreateDeliveryAttempt(fbb, id, body));
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

TEST(DecodeDeliveryAttempt, RefusesEachBrokenRuleInCheckOrder) {
  const Bytes id(32, 7);
  struct Case {
    std::string name;
    Bytes bytes;
    MailboxError::Kind kind;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"3 bytes", Bytes{1, 2, 3}, MailboxError::Kind::InvalidFlatBuffer, "invalid mailbox FlatBuffer: "},
      {"root offset outside", Bytes{0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, MailboxError::Kind::InvalidFlatBuffer,
       "invalid mailbox FlatBuffer: "},
      {"no message id, no payload", attempt(std::nullopt, std::nullopt), MailboxError::Kind::CorruptMetadata,
       "corrupt mailbox metadata: mailbox message id"},
      {"31-byte id", attempt(Bytes(31, 1), Bytes{1}), MailboxError::Kind::CorruptMetadata,
       "corrupt mailbox metadata: mailbox message id"},
      {"33-byte id", attempt(Bytes(33, 1), Bytes{1}), MailboxError::Kind::CorruptMetadata,
       "corrupt mailbox metadata: mailbox message id"},
      {"no payload", attempt(id, std::nullopt), MailboxError::Kind::CorruptMetadata,
       "corrupt mailbox metadata: mailbox delivery payload"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_delivery_attempt(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name;
    EXPECT_TRUE(to_string(decoded.error()).starts_with(c.text_prefix)) << c.name << ": " << to_string(decoded.error());
  }
  // The verifier's description follows the prefix.
  auto too_short = decode_delivery_attempt(Bytes{1, 2, 3});
  EXPECT_FALSE(too_short.error().detail.empty());
}

TEST(DecodeDeliveryAttempt, ViewsThePayloadInPlace) {
  Bytes id(32);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  for (const Bytes& payload : {Bytes{}, Bytes{9, 8, 7}}) {
    Bytes bytes = attempt(id, payload);
    auto decoded = decode_delivery_attempt(bytes);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    EXPECT_TRUE(std::ranges::equal(decoded->message_id.bytes(), id));
    EXPECT_TRUE(std::ranges::equal(decoded->payload, payload));
    if (!payload.empty()) {
      EXPECT_GE(decoded->payload.data(), bytes.data());
      EXPECT_LE(decoded->payload.data() + decoded->payload.size(), bytes.data() + bytes.size());
    }
  }
}

TEST(EncodeDeliveryReceipt, NamesTheMessageWithoutFileIdentifier) {
  std::array<std::uint8_t, 32> raw;
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xa0 + i);
  MailboxMessageId id(raw);
  Bytes receipt = encode_delivery_receipt(id);

  flatbuffers::Verifier verifier(receipt.data(), receipt.size());
  ASSERT_TRUE(verifier.VerifyBuffer<wire::DeliveryReceipt>(nullptr));
  const auto* root = flatbuffers::GetRoot<wire::DeliveryReceipt>(receipt.data());
  ASSERT_NE(root->message_id(), nullptr);
  EXPECT_TRUE(std::ranges::equal(*root->message_id(), raw));
  // The buffer starts with the root offset, and no identifier was written after it.
  EXPECT_EQ(flatbuffers::ReadScalar<flatbuffers::uoffset_t>(receipt.data()),
            static_cast<flatbuffers::uoffset_t>(reinterpret_cast<const std::uint8_t*>(root) - receipt.data()));
  EXPECT_FALSE(flatbuffers::BufferHasIdentifier(receipt.data(), "KMMB"));
  EXPECT_EQ(std::hash<MailboxMessageId>{}(id), std::hash<MailboxMessageId>{}(MailboxMessageId(raw)));
}

TEST(MailboxError, Texts) {
  using Kind = MailboxError::Kind;
  const std::pair<MailboxError, std::string> texts[] = {
      {MailboxError::database("disk full"), "mailbox database error: disk full"},
      {MailboxError::transaction("aborted"), "mailbox transaction error: aborted"},
      {MailboxError::invalid_flatbuffer("range"), "invalid mailbox FlatBuffer: range"},
      {MailboxError::of(Kind::InvalidIdentityKey), "invalid mailbox identity public key"},
      {MailboxError::of(Kind::InvalidLimits), "invalid mailbox limits"},
      {MailboxError::of(Kind::InvalidRetention), "invalid mailbox message retention"},
      {MailboxError::quota_exceeded(2048, 1024), "mailbox message size 2048 exceeds identity quota 1024"},
      {MailboxError::of(Kind::NotRegistered), "identity has not registered with this relay"},
      {MailboxError::corrupt_metadata("mailbox message id"), "corrupt mailbox metadata: mailbox message id"},
      {MailboxError::of(Kind::ClockBeforeEpoch), "system clock is before the Unix epoch"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(to_string(error), text);
}

}  // namespace
}  // namespace relay_lib::mailbox
