/*
 * Builds the block that acknowledges one stored message, then has it mined, signed with the
 * recipient's key and packed into bytes ready to be written to the relay.
 */
#include "network/receiver/mailbox/receipt.hpp"

#include "relay_lib/block/block.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace korvane_client_lib::network::receiver::mailbox {

// Takes the key by value, because the mining task keeps it across its waits.
platform::runtime::Task<
    std::expected<std::vector<std::uint8_t>, relay_lib::mining::producer::PowProducerError>>
pack_delivery_receipt(relay_lib::crypto::SigningKey recipient,
                      relay_lib::mailbox::MailboxMessageId message_id) {
  using relay_lib::block::Block;
  // Derived before the key is moved into mine_and_pack below; afterwards the key could no longer
  // be read.
  const std::string author = relay_lib::crypto::AsymCrypt::verifying_key_to_string(recipient.verifying_key());
  Block block = Block::create(0, relay_lib::block::Bytes(32, 0), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY, {},
                              relay_lib::mailbox::encode_delivery_receipt(message_id), author);
  // No target and no time to live of its own: the receipt goes to the relay that delivered.
  auto packing =
      relay_lib::mining::producer::mine_and_pack(std::move(recipient), std::move(block), std::nullopt,
                                              relay_lib::commands::STORED_MESSAGE_RECEIPT, std::nullopt);
  co_return co_await std::move(packing);
}

}  // namespace korvane_client_lib::network::receiver::mailbox
