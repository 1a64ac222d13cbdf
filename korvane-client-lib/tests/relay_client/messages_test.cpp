// End-to-end messages outside peer sessions: the MessagePayload record, encryption for a
// recipient with the client's per-recipient key caches, and the freshness of a delayed
// managed envelope.

#include <gtest/gtest.h>

#include "delivery/message_payload.hpp"
#include "relay_lib/crypto/base64_utils.hpp"
#include "relay_world.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::client::testing {
namespace {

using relay_lib::crypto::AsymCrypt;

// Payloads are built and then read back with the delivery decoder, so the test fixes what the two
// agree on and not the byte layout. It needs neither a runtime nor a relay.
TEST(MessagePayload, BodyAcknowledgementAndTokenAreWrittenOnlyWhenGiven) {
  const std::vector<std::uint8_t> body{1, 2, 3};
  const std::string token = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The token is held as a view, so the string declared above must outlive the cases.
  struct Case {
    const char* what;
    std::optional<platform::ByteView> body;
    bool acknowledgement;
    std::optional<std::string_view> token;
  };
  // The request flag and the token are independent fields: the third row sets both, while the last
  // carries a token with no body and no request. A token that is given comes back in ack in either
  // case.
  const std::vector<Case> cases{
      {"nothing", std::nullopt, false, std::nullopt},
      {"a body alone", platform::ByteView(body), false, std::nullopt},
      {"a body asking for an acknowledgement", platform::ByteView(body), true, std::string_view(token)},
      {"an acknowledgement alone", std::nullopt, false, std::string_view(token)},
  };
  for (const Case& test : cases) {
    const auto bytes = RelayClient::build_message_payload(test.body, test.acknowledgement, test.token);
    auto decoded = delivery::decode_message_payload(bytes);
    ASSERT_TRUE(decoded) << test.what << ": " << decoded.error();
    EXPECT_EQ(decoded->msg.has_value(), test.body.has_value()) << test.what;
    if (test.body) {
      EXPECT_EQ(*decoded->msg, body) << test.what;
    }
    EXPECT_EQ(decoded->rack, test.acknowledgement) << test.what;
    EXPECT_EQ(decoded->ack, test.token ? std::optional<std::string>(*test.token) : std::nullopt) << test.what;
  }
}

// Two copies of one client encrypt for the same recipient. This covers the sharing of the caches,
// the start of the sealed bytes, and who can open them.
TEST(RecipientKeys, MessagesToOneRecipientShareTheCachedKeyAndOpenOnlyForIt) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_attached_host([](RelayWorld&, const LocalIdentity& host, const RelayClient& client) -> rt::Task<void> {
    const LocalIdentity recipient = LocalIdentity::random();
    const RelayClient copy = client;

    const std::vector<std::uint8_t> first{1, 2, 3};
    const std::vector<std::uint8_t> second{4, 5, 6, 7};
    auto one = client.encrypt_for_recipient(recipient.text, first);
    auto two = copy.encrypt_for_recipient(recipient.text, second);
    CO_ASSERT_TRUE(one && two);
    // One agreement per recipient, in caches every copy shares.
    EXPECT_EQ(client.recipient_keys()->size(), 1u);
    EXPECT_EQ(client.message_keys()->size(), 1u);
    EXPECT_EQ(copy.message_keys(), client.message_keys());
    // Both start with the client's message key and carry their own nonce.
    CO_ASSERT_EQ(one->size(), first.size() + E2E_OVERHEAD);
    EXPECT_TRUE(std::equal(client.message_public().begin(), client.message_public().end(), one->begin()));
    EXPECT_TRUE(std::equal(client.message_public().begin(), client.message_public().end(), two->begin()));
    // Both messages use the same cached key, so their nonces have to differ; a repeat would use
    // one key and nonce pair for two plaintexts.
    EXPECT_FALSE(std::equal(one->begin() + 32, one->begin() + 44, two->begin() + 32));

    auto opened = AsymCrypt::decrypt_e2e(recipient.key, *two);
    CO_ASSERT_TRUE(opened, relay_lib::crypto::to_string(opened.error()));
    EXPECT_EQ(*opened, second);
    // The sending identity's own key does not open the message either.
    EXPECT_FALSE(AsymCrypt::decrypt_e2e(host.key, *two));
  });
}

// Encryption first parses the recipient's key and then derives a message key from it, and each
// stage has its own cache and its own error text. The cases stop at one stage or the other.
TEST(RecipientKeys, RecipientsWithoutAUsableKeyAreRefusedAndNotCached) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The identity point: a key text that parses, whose agreement is all zeros.
  std::array<std::uint8_t, 32> identity_point{};
  // A compressed Edwards point stores y in little-endian order, and the identity has x = 0 and y =
  // 1, so a leading 1 followed by 31 zeros encodes it.
  identity_point[0] = 1;
  struct Case {
    const char* what;
    std::string recipient;
    std::string text;
    // This is the cache size after the case, counted over the whole run, because one client serves
    // all cases. The small-order key must stay last: placed first, its entry would raise the count
    // of the other two to 1.
    std::size_t cached_recipients;
  };
  const std::vector<Case> cases{
      {"not base64", "not a key!", "Failed to parse target public key for encryption", 0},
      {"31 bytes", relay_lib::crypto::base64_utils::bytes_to_base64(std::vector<std::uint8_t>(31, 7)),
       "Failed to parse target public key for encryption", 0},
      {"a small-order key", relay_lib::crypto::base64_utils::bytes_to_base64(identity_point),
       "Failed to derive X25519 key for encryption", 1},
  };
  with_attached_host([&cases](RelayWorld&, const LocalIdentity&, const RelayClient& client) -> rt::Task<void> {
    const std::vector<std::uint8_t> plaintext{1};
    for (const Case& test : cases) {
      auto sealed = client.encrypt_for_recipient(test.recipient, plaintext);
      CO_ASSERT_TRUE(!sealed, test.what);
      EXPECT_EQ(sealed.error().text(), test.text) << test.what;
      // Only a key that parsed is remembered; no message key is derived for any of them.
      EXPECT_EQ(client.recipient_keys()->size(), test.cached_recipients) << test.what;
      EXPECT_EQ(client.message_keys()->size(), 0u) << test.what;
    }
    co_return;
  });
}

// A caller can leave the timestamp to be read from the envelope or pass one it already knows. Both
// ways apply the same age rule and give the same stale text; on success the result is a deadline
// on the runtime's clock.
TEST(ManagedEnvelopeFreshness, SizeTimestampAndParsing) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    const LocalIdentity signer = LocalIdentity::random();
    // The signer is also the target, and the age moves the block's timestamp into the past.
    auto envelope_aged = [&](platform::Duration age) {
      auto bytes = test_relay::sign_relay_message(
          {signer.key, signer.text, relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY, rt::clock()}, {1, 2, 3}, 20,
          signer.text, age);
      EXPECT_TRUE(bytes) << bytes.error();
      return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
    };
    // Known timestamps are nanoseconds of system time since the epoch, unlike the returned
    // deadline, which is compared with rt::now().
    const auto now_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(rt::clock().system_now().time_since_epoch()).count());
    const std::string stale = "Signed packet timestamp is stale or too far in the future";

    // Read from the envelope: 9 s after the block's timestamp, or refused when 10 s old.
    const auto before = rt::now();
    auto fresh = ensure_managed_envelope_fresh(envelope_aged(0s), std::nullopt);
    CO_ASSERT_TRUE(fresh, fresh.error().text());
    EXPECT_GT(*fresh, before + 8s);
    EXPECT_LE(*fresh, rt::now() + 9s);
    auto old = ensure_managed_envelope_fresh(envelope_aged(10s), std::nullopt);
    CO_ASSERT_TRUE(!old);
    EXPECT_EQ(old.error().text(), stale);

    // A known timestamp is used as it is: the bytes are not parsed, only their size counts.
    const std::vector<std::uint8_t> at_limit(1'049'088, 0xEE);
    EXPECT_TRUE(ensure_managed_envelope_fresh(at_limit, now_ns));
    // One byte more with the same fresh timestamp, so only the size can be the reason.
    const std::vector<std::uint8_t> over_limit(1'049'089, 0xEE);
    auto too_big = ensure_managed_envelope_fresh(over_limit, now_ns);
    CO_ASSERT_TRUE(!too_big);
    EXPECT_EQ(too_big.error().text(), "delayed managed envelope exceeds the receive limit");
    // 10'000'000'000 ns is 10 s, the same age as the refused envelope above, now given by the
    // caller.
    auto known_stale = ensure_managed_envelope_fresh(at_limit, now_ns - 10'000'000'000u);
    CO_ASSERT_TRUE(!known_stale);
    EXPECT_EQ(known_stale.error().text(), stale);

    // At 100 bytes the size is well within the limit, and without a known timestamp the bytes have
    // to be parsed. Only the start of the message is compared, since the parser's own detail
    // follows it.
    const std::vector<std::uint8_t> garbage(100, 0xEE);
    auto malformed = ensure_managed_envelope_fresh(garbage, std::nullopt);
    CO_ASSERT_TRUE(!malformed);
    EXPECT_TRUE(malformed.error().text().starts_with("managed envelope is malformed: ")) << malformed.error().text();
  }());
}

}  // namespace
}  // namespace korvane_client_lib::client::testing
