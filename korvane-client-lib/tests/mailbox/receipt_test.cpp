// The delivery receipt a recipient writes back: a verified envelope of command 35 without
// target or time to live, authored by the recipient, whose block carries the receipt.

#include "network/receiver/mailbox/receipt.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network::receiver::mailbox {
namespace {

// Packs a receipt for a fixed message id with a fresh signing key, unpacks the envelope through
// signature verification, then decodes the block carried in its data, checking both layers against
// that one key and id.
TEST(DeliveryReceiptTest, IsASignedCommand35EnvelopeNamingTheMessage) {
  platform::runtime::Runtime::current_thread({}).block_on([]() -> platform::runtime::Task<void> {
    const auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
    const std::string author = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
    std::array<std::uint8_t, 32> id{};
    id.fill(0x42);
    auto packed = co_await pack_delivery_receipt(key, relay_lib::mailbox::MailboxMessageId(id));
    // GoogleTest's own ASSERT macros use a plain return, which a coroutine may not contain, so
    // checks that later lines depend on use the CO_ASSERT forms.
    CO_ASSERT_TRUE(packed);

    auto unpacked = relay_lib::api::Packager::unpack_verified(*packed);
    CO_ASSERT_TRUE(unpacked, relay_lib::api::to_string(unpacked.error()));
    EXPECT_EQ(unpacked->fields.pub_key, author);
    EXPECT_EQ(unpacked->fields.cmd, relay_lib::commands::STORED_MESSAGE_RECEIPT);
    EXPECT_FALSE(unpacked->fields.target.has_value());
    EXPECT_FALSE(unpacked->fields.ttl.has_value());
    auto block = relay_lib::block::Block::from_bytes(unpacked->fields.data);
    CO_ASSERT_TRUE(block, relay_lib::block::to_string(block.error()));
    // Compared with the encoder's output for the same id, so this pins which message is named but
    // not the byte layout.
    EXPECT_EQ(block->data, relay_lib::mailbox::encode_delivery_receipt(relay_lib::mailbox::MailboxMessageId(id)));
    EXPECT_EQ(block->pub_key, author);
    // Exact equality: a block built with more work than the minimum fails here too.
    EXPECT_EQ(block->difficulty, relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::mailbox
