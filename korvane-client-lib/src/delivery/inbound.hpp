#pragma once
// Messages from peers to the application. A chat message is decrypted with the recipient
// identity's key, read, admitted through the duplicate ledger, offered to the application,
// and acknowledged when its sender asked and the application kept it; a message without a
// body is an acknowledgement and settles. Data packets go to the application as they are.
// Every drop is one line in the owner's log.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_client_lib/delivery/delivery_host.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::delivery::inbound {

// The registered recipient's key; none for an empty text or an unknown identity.
std::shared_ptr<const relay_lib::crypto::SigningKey> resolve_decrypt_key(const DeliveryHost& host,
                                                                         std::string_view recipient);

// Whether any listener of the recipient (every identity's for an empty text) kept it.
platform::runtime::Task<bool> deliver_message_to_app(const DeliveryHost& host, events::InboundChat chat);

// Whether the data was queued for the recipient's listeners.
bool deliver_data_to_app(const DeliveryHost& host, std::string_view recipient, std::string sender,
                         std::vector<std::uint8_t> payload, std::uint64_t signed_timestamp);

// True when the message was dealt with for good (a stored message may then be receipted),
// false when it must come again. `dedup_every_message` consults the duplicate ledger also
// for messages that ask for no acknowledgement (stored messages).
platform::runtime::Task<bool> handle_chat_message(std::shared_ptr<DeliveryHost> host, std::string sender,
                                                  std::string recipient, std::vector<std::uint8_t> ciphertext,
                                                  std::uint64_t signed_timestamp, bool dedup_every_message);

}  // namespace korvane_client_lib::delivery::inbound
