#pragma once
// The end-to-end plaintext of a relay-client message: the encoded chat record, whether the
// sender asks for an acknowledgement, and an acknowledgement token. A payload without a
// message is an acknowledgement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace korvane_client_lib::delivery {

struct MessagePayloadRecord {
  std::optional<std::vector<std::uint8_t>> msg;
  bool rack = false;
  std::optional<std::string> ack;
};

std::vector<std::uint8_t> encode_message_payload(const MessagePayloadRecord& payload);
// The verifier's error text when the bytes are no MessagePayload.
std::expected<MessagePayloadRecord, std::string> decode_message_payload(platform::ByteView bytes);

}  // namespace korvane_client_lib::delivery
