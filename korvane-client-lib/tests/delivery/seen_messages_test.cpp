// The duplicate-suppression ledger on a manual clock: what each admission answers, how
// reservations settle, and the per-sender, fairness and total bounds with their evictions.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvane_client_lib/delivery/seen_messages.hpp"

namespace korvane_client_lib::delivery {
namespace {

using namespace std::chrono_literals;

platform::ByteView id_bytes(const std::string& id) { return platform::as_bytes(id); }

class SeenMessagesTest : public ::testing::Test {
 protected:
  AdmitKind admit(const std::string& sender, const std::string& id, const chat::Body& body = chat::Body("hello")) {
    return ledger.admit(sender, id_bytes(id), body).kind;
  }
  // Admits and completes: the message is seen now.
  void deliver(const std::string& sender, const std::string& id) {
    auto outcome = ledger.admit(sender, id_bytes(id), chat::Body("hello"));
    ASSERT_EQ(outcome.kind, AdmitKind::Admitted) << sender << " " << id;
    std::move(*outcome.reservation).complete();
  }

  platform::ManualClock clock;
  SeenMessages ledger{clock};
};

TEST_F(SeenMessagesTest, AnswersDuplicateConflictAndInFlight) {
  deliver("alice", "m1");
  EXPECT_EQ(admit("alice", "m1"), AdmitKind::Duplicate);
  EXPECT_EQ(admit("alice", "m1", chat::Body("other")), AdmitKind::Conflict);
  // The same bytes as a bytes body are another message.
  EXPECT_EQ(admit("alice", "m1", chat::Body(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'})), AdmitKind::Conflict);
  // Another sender's message with the same id is its own.
  EXPECT_EQ(admit("bob", "m1"), AdmitKind::Admitted);
  // A sender text that is a prefix of another's cannot forge its keys.
  EXPECT_EQ(admit("alic", "em1"), AdmitKind::Admitted);

  auto first = ledger.admit("carol", id_bytes("m2"), chat::Body("hello"));
  ASSERT_EQ(first.kind, AdmitKind::Admitted);
  EXPECT_EQ(admit("carol", "m2"), AdmitKind::InFlight);
  EXPECT_EQ(admit("carol", "m2", chat::Body("changed")), AdmitKind::Conflict);
  first.reservation.reset();  // not persisted: released for the next redelivery
  EXPECT_EQ(admit("carol", "m2"), AdmitKind::Admitted);

  // Seen for 300 s, then admitted again.
  clock.advance(299s);
  EXPECT_EQ(admit("alice", "m1"), AdmitKind::Duplicate);
  clock.advance(1s);
  EXPECT_EQ(admit("alice", "m1"), AdmitKind::Admitted);
}

TEST_F(SeenMessagesTest, ASenderOverItsCapEvictsOnlyItsOwnEntriesOf120SecondsOrMore) {
  for (int i = 0; i < 3'840; ++i) deliver("flood", "m" + std::to_string(i));
  deliver("quiet", "q");
  EXPECT_EQ(admit("flood", "next"), AdmitKind::Saturated);
  clock.advance(119s);
  EXPECT_EQ(admit("flood", "next"), AdmitKind::Saturated);
  clock.advance(1s);
  EXPECT_EQ(admit("flood", "next"), AdmitKind::Admitted);
  EXPECT_EQ(admit("flood", "m0"), AdmitKind::Admitted);  // the evicted oldest is new again
  EXPECT_EQ(admit("flood", "m1"), AdmitKind::Duplicate);
  EXPECT_EQ(admit("quiet", "q"), AdmitKind::Duplicate);
}

TEST_F(SeenMessagesTest, AboveTheFairnessThresholdEachSenderGetsItsShareAndTheTotalIsCapped) {
  // 32 senders with 2,048 entries each: 65,536 in all, each sender at its fair share.
  for (int sender = 0; sender < 32; ++sender) {
    for (int i = 0; i < 2'048; ++i) deliver("s" + std::to_string(sender), std::to_string(i));
    clock.advance(1ms);
  }
  ASSERT_EQ(ledger.size(), 65'536u);
  // Over its share, with nothing old enough to give up, a sender is refused; so is a new
  // sender, by the total cap.
  EXPECT_EQ(admit("s5", "more"), AdmitKind::Saturated);
  EXPECT_EQ(admit("newcomer", "first"), AdmitKind::Saturated);
  clock.advance(120s);
  // Now the over-share sender gives up its own oldest entry, and the newcomer, with the
  // ledger full again, evicts the oldest entry of all.
  deliver("s5", "more");
  ASSERT_EQ(ledger.size(), 65'536u);
  deliver("newcomer", "first");
  // (Asked in this order: admitting a message of an over-share sender evicts its oldest.)
  EXPECT_EQ(admit("s5", "1"), AdmitKind::Duplicate);
  EXPECT_EQ(admit("s5", "0"), AdmitKind::Admitted);
  EXPECT_EQ(admit("s0", "1"), AdmitKind::Duplicate);
  EXPECT_EQ(admit("s0", "0"), AdmitKind::Admitted);
}

}  // namespace
}  // namespace korvane_client_lib::delivery
