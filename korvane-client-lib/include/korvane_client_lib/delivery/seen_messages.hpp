#pragma once
// The duplicate-suppression ledger: which (sender, message id) pairs reached the
// application in the last 300 s, and with which body. A message is admitted by taking a
// DeliveryReservation; completing it (the application persisted the message) records the
// message as seen, dropping it releases the message for its next redelivery.
//
// Nothing is kept in clear: senders and message ids are keyed BLAKE3 digests under a
// random key drawn once per process and never stored or sent. The ledger holds at most
// 65,536 entries (3,840 per sender, and a fair share of the total above 49,152), evicting
// entries of 120 s or more under pressure, the offending sender's own first.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "korvane_client_lib/chat/chat_message.hpp"
#include "platform/blake3.hpp"
#include "platform/bytes.hpp"
#include "platform/clock.hpp"

namespace korvane_client_lib::delivery {

enum class AdmitKind : std::uint8_t { Admitted, Duplicate, Conflict, InFlight, Saturated };

namespace seen_messages {
inline constexpr platform::Duration SEEN_WINDOW = std::chrono::seconds(300);
inline constexpr std::size_t PER_SENDER_CAP = 3'840;
inline constexpr std::size_t FAIRNESS_THRESHOLD = 49'152;
inline constexpr std::size_t TOTAL_CAP = 65'536;
inline constexpr platform::Duration PRESSURE_MIN_AGE = std::chrono::seconds(120);
inline constexpr std::size_t ORDER_COMPACTION_THRESHOLD = 131'072;

using Digest = platform::blake3::Hash;
struct DigestHash {
  std::size_t operator()(const Digest& digest) const noexcept;
};
struct BodyDigest {
  chat::BodyKind kind = chat::BodyKind::Text;
  Digest hash{};
  friend bool operator==(const BodyDigest&, const BodyDigest&) = default;
};

struct Ledger;
}  // namespace seen_messages

class DeliveryReservation;

struct AdmitOutcome;

class SeenMessages {
 public:
  // `clock` must outlive the ledger and its reservations.
  explicit SeenMessages(const platform::Clock& clock = platform::system_clock());

  AdmitOutcome admit(std::string_view sender, platform::ByteView message_id, const chat::Body& body);

  // Entries seen and in flight together.
  std::size_t size() const;

 private:
  std::shared_ptr<seen_messages::Ledger> ledger_;
};

class DeliveryReservation {
 public:
  DeliveryReservation(DeliveryReservation&& other) noexcept
      : ledger_(std::move(other.ledger_)), message_key_(other.message_key_) {}
  DeliveryReservation& operator=(DeliveryReservation&&) = delete;
  // Releases an uncompleted reservation, so the message can be admitted again.
  ~DeliveryReservation();

  // Records the message as seen now.
  void complete() &&;

 private:
  friend class SeenMessages;
  DeliveryReservation(std::shared_ptr<seen_messages::Ledger> ledger, const seen_messages::Digest& message_key)
      : ledger_(std::move(ledger)), message_key_(message_key) {}

  std::shared_ptr<seen_messages::Ledger> ledger_;  // null once completed, released or moved from
  seen_messages::Digest message_key_;
};

struct AdmitOutcome {
  AdmitKind kind = AdmitKind::Saturated;
  std::optional<DeliveryReservation> reservation;  // with Admitted
};

}  // namespace korvane_client_lib::delivery
