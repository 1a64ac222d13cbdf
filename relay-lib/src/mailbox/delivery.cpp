#include "relay_lib/mailbox/delivery.hpp"

#include <algorithm>
#include <cstring>

#include "../util/verify_flatbuffer.hpp"
#include "relay_lib/schema/mailbox_generated.h"

namespace relay_lib::mailbox {

namespace wire = korvanemesh::mailbox;

std::string to_string(const MailboxError& error) {
  using Kind = MailboxError::Kind;
  switch (error.kind) {
    case Kind::Database: return "mailbox database error: " + error.detail;
    case Kind::Transaction: return "mailbox transaction error: " + error.detail;
    case Kind::InvalidFlatBuffer: return "invalid mailbox FlatBuffer: " + error.detail;
    case Kind::InvalidIdentityKey: return "invalid mailbox identity public key";
    case Kind::InvalidLimits: return "invalid mailbox limits";
    case Kind::InvalidRetention: return "invalid mailbox message retention";
    case Kind::QuotaExceeded:
      return "mailbox message size " + std::to_string(error.message_size) + " exceeds identity quota " +
             std::to_string(error.quota);
    case Kind::NotRegistered: return "identity has not registered with this relay";
    case Kind::CorruptMetadata: return "corrupt mailbox metadata: " + error.detail;
    case Kind::ClockBeforeEpoch: return "system clock is before the Unix epoch";
  }
  return "mailbox error";
}

std::expected<MailboxDeliveryRef, MailboxError> decode_delivery_attempt(platform::ByteView bytes) {
  auto record = util::verify_record<wire::DeliveryAttempt>(bytes, {.max_bytes = util::DEFAULT_MAX_BYTES});
  if (!record) return std::unexpected(MailboxError::invalid_flatbuffer(std::string(platform::to_string(record.error()))));
  const wire::DeliveryAttempt* root = record->root;
  const auto* id = root->message_id();
  if (id == nullptr || id->size() != MailboxMessageId::SIZE) {
    return std::unexpected(MailboxError::corrupt_metadata("mailbox message id"));
  }
  const auto* payload = root->payload();
  if (payload == nullptr) return std::unexpected(MailboxError::corrupt_metadata("mailbox delivery payload"));
  std::array<std::uint8_t, MailboxMessageId::SIZE> id_bytes;
  std::copy(id->begin(), id->end(), id_bytes.begin());
  return MailboxDeliveryRef{MailboxMessageId(id_bytes), platform::ByteView(payload->data(), payload->size()),
                            std::move(record->storage)};
}

std::vector<std::uint8_t> encode_delivery_receipt(const MailboxMessageId& message_id) {
  flatbuffers::FlatBufferBuilder builder(64);
  auto id = builder.CreateVector(message_id.bytes().data(), MailboxMessageId::SIZE);
  builder.Finish(wire::CreateDeliveryReceipt(builder, id));
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace relay_lib::mailbox

std::size_t std::hash<relay_lib::mailbox::MailboxMessageId>::operator()(
    const relay_lib::mailbox::MailboxMessageId& id) const noexcept {
  std::size_t seed = 0;
  for (std::size_t offset = 0; offset < relay_lib::mailbox::MailboxMessageId::SIZE; offset += 8) {
    std::uint64_t word;
    std::memcpy(&word, id.bytes().data() + offset, sizeof(word));
    seed ^= std::hash<std::uint64_t>{}(word) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
