/*
 * Recognises repeated messages by keyed digests of sender and message id. Admission puts a message
 * in flight and returns a reservation; completing that moves the message to the seen entries, and
 * destroying it uncompleted forgets the message. Seen entries leave by age, or earlier when a
 * sender's quota or the total capacity is under pressure. All of this state lives in one ledger
 * behind one mutex, and the ledger's own methods expect the caller to hold it. Reservations share
 * ownership of the ledger, so they can outlive the SeenMessages that issued them.
 */
#include "korvane_client_lib/delivery/seen_messages.hpp"

#include <algorithm>
#include <cstring>

#include "platform/random.hpp"
#include "platform/secret.hpp"

namespace korvane_client_lib::delivery {

namespace seen_messages {

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  // The digests are keyed BLAKE3 output: any 8 of their bytes are uniformly distributed.
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);
  return value;
}

// Drawn at the first admission of the process; lives in memory only.
const platform::SecretArray<platform::blake3::KEY_LEN>& dedup_key() {
  static const platform::SecretArray<platform::blake3::KEY_LEN> key(
      platform::random_array<platform::blake3::KEY_LEN>());
  return key;
}

std::uint64_t age_seconds(platform::Instant since, platform::Instant now) {
  return now > since ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count())
                     : 0;
}

bool at_least(platform::Instant since, platform::Instant now, platform::Duration min_age) {
  // Compares whole seconds, so an age of 59.9 s counts as 59 and misses a minimum of 60 s. A
  // minimum of zero is met in every case, because age_seconds never goes below zero.
  return age_seconds(since, now) >= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(min_age).count());
}

struct OrderEntry {
  Digest message_key;
  platform::Instant completed_at;
};

struct SeenEntry {
  Digest sender_key;
  BodyDigest body;
  platform::Instant completed_at;
};

struct InFlightEntry {
  Digest sender_key;
  BodyDigest body;
};

struct SenderRecords {
  std::deque<OrderEntry> order;  // this sender's seen entries, oldest first
  std::uint64_t in_flight = 0;
  std::size_t count() const { return order.size() + in_flight; }
  bool empty() const { return order.empty() && in_flight == 0; }
};

struct Ledger {
  explicit Ledger(const platform::Clock& ledger_clock) : clock(ledger_clock) {}

  const platform::Clock& clock;
  std::mutex mutex;
  std::deque<OrderEntry> order;  // every sender's, in completion order; may hold stale entries
  std::unordered_map<Digest, SeenEntry, DigestHash> seen;
  std::unordered_map<Digest, InFlightEntry, DigestHash> in_flight;
  std::unordered_map<Digest, SenderRecords, DigestHash> senders;

  std::size_t total() const { return seen.size() + in_flight.size(); }

  // A key can be completed again after its first entry has gone, so the completion time must match
  // too; otherwise an old order entry would pass for the new one.
  bool valid(const OrderEntry& entry) const {
    const auto found = seen.find(entry.message_key);
    return found != seen.end() && found->second.completed_at == entry.completed_at;
  }

  // Removes the sender's oldest seen entry but leaves its twin in the global order, where it turns
  // stale and is skipped later. The entry is copied because pop_front destroys the original.
  bool evict_oldest_of(const Digest& sender_key, platform::Duration min_age, platform::Instant now) {
    const auto records = senders.find(sender_key);
    if (records == senders.end() || records->second.order.empty()) return false;
    const OrderEntry oldest = records->second.order.front();
    if (!at_least(oldest.completed_at, now, min_age)) return false;
    records->second.order.pop_front();
    if (records->second.empty()) senders.erase(records);
    if (valid(oldest)) seen.erase(oldest.message_key);
    return true;
  }

  // Strips stale entries from the front, then applies the age limit to the oldest live one.
  // Completion appends to the global and the sender's queue in the same order, so that entry is
  // also at the front of its sender's queue, and evict_oldest_of can take it with a minimum age of
  // zero.
  bool evict_globally_oldest(platform::Duration min_age, platform::Instant now) {
    if (order.empty()) return false;
    if (seen.empty()) {
      order.clear();
      return false;
    }
    while (!order.empty() && !valid(order.front())) order.pop_front();
    if (order.empty()) return false;
    const OrderEntry oldest = order.front();
    if (!at_least(oldest.completed_at, now, min_age)) return false;
    order.pop_front();
    return evict_oldest_of(seen.at(oldest.message_key).sender_key, platform::Duration::zero(), now);
  }

  void compact() {
    // Stale entries behind a live front are out of reach of the stripping at the front, so this
    // sweep keeps them from piling up.
    std::erase_if(order, [this](const OrderEntry& entry) { return !valid(entry); });
  }

  void release(const Digest& message_key) {
    const auto entry = in_flight.find(message_key);
    if (entry == in_flight.end()) return;
    const Digest sender_key = entry->second.sender_key;
    in_flight.erase(entry);
    const auto records = senders.find(sender_key);
    if (records == senders.end()) return;
    if (records->second.in_flight > 0) --records->second.in_flight;
    // Senders without entries are dropped because the number of senders divides the capacity in
    // admit; idle ones would shrink everybody's share.
    if (records->second.empty()) senders.erase(records);
  }

  // The same instant goes into the sender's queue, the seen entry and the global queue, since
  // valid compares them for equality.
  void complete(const Digest& message_key, platform::Instant now) {
    const auto entry = in_flight.find(message_key);
    if (entry == in_flight.end()) return;
    const InFlightEntry held = entry->second;
    in_flight.erase(entry);
    SenderRecords& records = senders[held.sender_key];
    if (records.in_flight > 0) --records.in_flight;
    records.order.push_back({message_key, now});
    seen.insert_or_assign(message_key, SeenEntry{held.sender_key, held.body, now});
    order.push_back({message_key, now});
  }
};

}  // namespace seen_messages

SeenMessages::SeenMessages(const platform::Clock& clock) : ledger_(std::make_shared<seen_messages::Ledger>(clock)) {}

AdmitOutcome SeenMessages::admit(std::string_view sender, platform::ByteView message_id, const chat::Body& body) {
  using namespace seen_messages;
  // Both keys start with the sender's length and text, so one sender's id never names
  // another sender's message.
  auto keyed = platform::blake3::Hasher::keyed(dedup_key().expose());
  std::uint8_t length[8];
  const std::uint64_t sender_length = sender.size();
  // Writes the length as eight bytes, lowest first. Without it, sender "ab" with id "c" and sender
  // "a" with id "bc" would feed the same bytes to the hash.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(sender_length >> (8 * i));
  keyed.update(platform::ByteView(length, sizeof length)).update(sender);
  const Digest sender_key = keyed.finalize();
  // Finalizing leaves a BLAKE3 hasher's state intact, so the id is appended to the sender's prefix
  // and the second digest covers both.
  keyed.update(message_id);
  const Digest message_key = keyed.finalize();
  keyed.wipe();
  const BodyDigest body_digest{chat::kind_of(body), platform::blake3::hash(chat::bytes_of(body))};

  Ledger& ledger = *ledger_;
  std::lock_guard lock(ledger.mutex);
  const platform::Instant now = ledger.clock.now();
  if (const auto seen = ledger.seen.find(message_key);
      seen != ledger.seen.end() && !at_least(seen->second.completed_at, now, SEEN_WINDOW)) {
    return {seen->second.body == body_digest ? AdmitKind::Duplicate : AdmitKind::Conflict, std::nullopt};
  }
  if (const auto held = ledger.in_flight.find(message_key); held != ledger.in_flight.end()) {
    return {held->second.body == body_digest ? AdmitKind::InFlight : AdmitKind::Conflict, std::nullopt};
  }
  // Runs before the quotas are worked out, so entries past the window do not count against anyone.
  while (ledger.evict_globally_oldest(SEEN_WINDOW, now)) {
  }
  if (ledger.order.size() > ORDER_COMPACTION_THRESHOLD) ledger.compact();

  const auto records = ledger.senders.find(sender_key);
  const std::size_t count = records == ledger.senders.end() ? 0 : records->second.count();
  const std::size_t fair_share = TOTAL_CAP / std::max<std::size_t>(ledger.senders.size(), 1);
  // The per-sender cap applies at all times, the fair share only once the total reaches
  // FAIRNESS_THRESHOLD. With four senders on record, each may then hold up to a quarter of
  // TOTAL_CAP.
  const bool within_quota = count < PER_SENDER_CAP && (ledger.total() < FAIRNESS_THRESHOLD || count < fair_share);
  // A sender over its quota makes room with its own oldest entry, and only if that is at least
  // PRESSURE_MIN_AGE old; other senders' entries are not touched for it.
  if (!within_quota && !ledger.evict_oldest_of(sender_key, PRESSURE_MIN_AGE, now)) {
    return {AdmitKind::Saturated, std::nullopt};
  }
  while (ledger.total() >= TOTAL_CAP) {
    if (!ledger.evict_globally_oldest(PRESSURE_MIN_AGE, now)) return {AdmitKind::Saturated, std::nullopt};
  }
  ledger.in_flight.emplace(message_key, InFlightEntry{sender_key, body_digest});
  // Looked up afresh because the evictions above may have erased the sender's record and with it
  // the iterator.
  ++ledger.senders[sender_key].in_flight;
  return {AdmitKind::Admitted, DeliveryReservation(ledger_, message_key)};
}

std::size_t SeenMessages::size() const {
  std::lock_guard lock(ledger_->mutex);
  return ledger_->total();
}

DeliveryReservation::~DeliveryReservation() {
  // A reservation that was completed or moved from holds no ledger and has nothing to release.
  if (!ledger_) return;
  std::lock_guard lock(ledger_->mutex);
  ledger_->release(message_key_);
}

void DeliveryReservation::complete() && {
  // Taking the pointer out keeps the destructor from releasing the entry afterwards. The local is
  // declared before the lock, so the mutex is unlocked before what may be the last reference goes.
  auto ledger = std::move(ledger_);
  if (!ledger) return;
  std::lock_guard lock(ledger->mutex);
  ledger->complete(message_key_, ledger->clock.now());
}

}  // namespace korvane_client_lib::delivery
