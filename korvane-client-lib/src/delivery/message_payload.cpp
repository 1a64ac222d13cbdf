/*
 * Converts between MessagePayloadRecord and its FlatBuffers table, keeping absent fields distinct
 * from empty ones in both directions.
 */
#include "delivery/message_payload.hpp"

#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/schema/message_generated.h"

namespace korvane_client_lib::delivery {

std::vector<std::uint8_t> encode_message_payload(const MessagePayloadRecord& payload) {
  flatbuffers::FlatBufferBuilder builder(payload.msg ? payload.msg->size() + 128 : 128);
  // FlatBuffers does not allow a vector or string to be created while a table is open, so both are
  // written before the table builder starts.
  const auto msg = payload.msg ? builder.CreateVector(*payload.msg) : 0;
  const auto ack = payload.ack ? builder.CreateString(*payload.ack) : 0;
  korvanemesh::message::MessagePayloadBuilder table(builder);
  if (payload.msg) table.add_msg(msg);
  if (payload.rack) table.add_rack(true);
  if (payload.ack) table.add_ack(ack);
  builder.Finish(table.Finish());
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<MessagePayloadRecord, std::string> decode_message_payload(platform::ByteView bytes) {
  auto verified = platform::verify_buffer<korvanemesh::message::MessagePayload>(
      bytes, {.max_bytes = FLATBUFFERS_MAX_BUFFER_SIZE, .max_depth = 64, .max_tables = 1'000'000});
  // The generated accessors follow offsets without checking them, so no field may be read before
  // verification has succeeded.
  if (!verified) return std::unexpected(std::string(platform::to_string(verified.error())));
  const auto& table = **verified;
  MessagePayloadRecord record;
  // A present but empty vector still sets msg; only an absent field leaves it unset, which is what
  // marks an acknowledgement.
  if (const auto* msg = table.msg()) record.msg.emplace(msg->begin(), msg->end());
  record.rack = table.rack();
  if (const auto* ack = table.ack()) record.ack = ack->str();
  return record;
}

}  // namespace korvane_client_lib::delivery
