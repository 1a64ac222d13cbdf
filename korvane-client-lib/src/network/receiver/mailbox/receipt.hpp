#pragma once
// The signed delivery receipt that answers one stored message a relay delivered from its
// mailbox: a DeliveryReceipt naming the message, as the data of a block the recipient
// authors, mined at the minimum express difficulty and packed with command 35.

#include <cstdint>
#include <expected>
#include <vector>

#include "platform/runtime/task.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/mailbox/delivery.hpp"
#include "relay_lib/mining/producer.hpp"

namespace korvane_client_lib::network::receiver::mailbox {

// Mined within the process-wide mining budget; the producer's error when that fails.
platform::runtime::Task<
    std::expected<std::vector<std::uint8_t>, relay_lib::mining::producer::PowProducerError>>
pack_delivery_receipt(relay_lib::crypto::SigningKey recipient,
                      relay_lib::mailbox::MailboxMessageId message_id);

}  // namespace korvane_client_lib::network::receiver::mailbox
