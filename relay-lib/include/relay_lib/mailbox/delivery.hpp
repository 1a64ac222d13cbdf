#pragma once
// Mailbox delivery attempts (decoded) and delivery receipts (encoded), with the mailbox
// error type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace relay_lib::mailbox {

// 32 opaque bytes naming one stored message.
class MailboxMessageId {
 public:
  static constexpr std::size_t SIZE = 32;

  constexpr MailboxMessageId() = default;
  constexpr explicit MailboxMessageId(const std::array<std::uint8_t, SIZE>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, SIZE>& bytes() const { return bytes_; }

  friend bool operator==(const MailboxMessageId&, const MailboxMessageId&) = default;

 private:
  std::array<std::uint8_t, SIZE> bytes_{};
};

// The decoded attempt; the payload views the received bytes (or, when they were not
// aligned for reading in place, the aligned copy that `storage` keeps).
struct MailboxDeliveryRef {
  MailboxMessageId message_id;
  platform::ByteView payload;
  std::shared_ptr<const void> storage = {};
};

struct MailboxError {
  enum class Kind : std::uint8_t {
    Database,
    Transaction,
    InvalidFlatBuffer,
    InvalidIdentityKey,
    InvalidLimits,
    InvalidRetention,
    QuotaExceeded,
    NotRegistered,
    CorruptMetadata,
    ClockBeforeEpoch,
  };

  Kind kind;
  // Database: the storage error's text; Transaction and InvalidFlatBuffer: the text;
  // CorruptMetadata: the name of the faulty part.
  std::string detail;
  std::uint64_t message_size = 0;  // QuotaExceeded
  std::uint64_t quota = 0;         // QuotaExceeded

  static MailboxError database(std::string storage_error) { return {Kind::Database, std::move(storage_error)}; }
  static MailboxError transaction(std::string text) { return {Kind::Transaction, std::move(text)}; }
  static MailboxError invalid_flatbuffer(std::string text) { return {Kind::InvalidFlatBuffer, std::move(text)}; }
  static MailboxError quota_exceeded(std::uint64_t size, std::uint64_t quota) {
    return {Kind::QuotaExceeded, {}, size, quota};
  }
  static MailboxError corrupt_metadata(std::string part) { return {Kind::CorruptMetadata, std::move(part)}; }
  static MailboxError of(Kind kind) { return {kind, {}}; }

  friend bool operator==(const MailboxError&, const MailboxError&) = default;
};

std::string to_string(const MailboxError& error);

std::expected<MailboxDeliveryRef, MailboxError> decode_delivery_attempt(platform::ByteView bytes);

// The finished DeliveryReceipt naming the message; cannot fail.
std::vector<std::uint8_t> encode_delivery_receipt(const MailboxMessageId& message_id);

}  // namespace relay_lib::mailbox

template <>
struct std::hash<relay_lib::mailbox::MailboxMessageId> {
  std::size_t operator()(const relay_lib::mailbox::MailboxMessageId& id) const noexcept;
};
