/*
 * Checks the two pieces of state behind directory sharing, with plain calls and neither runtime
 * nor network. A DirectoryStore takes whole directories by revision, and each accepted one yields
 * a fixed snapshot plus the members who left and a reason code. PendingIntroductions follows a
 * request from begin through the resends of due to its end, by an answer passed to complete or by
 * expiry. Time is always passed in as an argument, so the deadlines can be tested to the
 * millisecond.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sharing/directory.hpp"
#include "sharing/introductions.hpp"

namespace mesh_vpn::sharing {
namespace {

using ::mesh_vpn::directory::Directory;
using ::mesh_vpn::directory::DirectoryMember;
using ::mesh_vpn::directory::IntroductionOutcome;
using ::mesh_vpn::directory::IntroductionRefusal;
using ::mesh_vpn::directory::SharingState;
using directory::DirectoryStore;
using introductions::IntroductionExpired;
using introductions::IntroductionSend;
using introductions::PendingIntroductions;
using introductions::TransferId;

DirectoryMember store_member(std::string identity, std::string name, std::uint8_t role = 0) {
  return DirectoryMember{std::move(identity), std::move(name), {role}};
}

Directory store_directory(std::uint64_t revision, std::vector<DirectoryMember> members,
                          SharingState sharing = SharingState::Available) {
  return Directory{revision, sharing, std::move(members)};
}

std::vector<std::string> store_identities(const std::vector<DirectoryMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.identity);
  return out;
}

TEST(DirectoryStore, AppliesOnlyNewerRevisionsAndReportsWhoLeft) {
  DirectoryStore store;
  // Revision 0 is refused even by a fresh store, so a first directory needs a higher revision.
  // Revisions may skip numbers, as the jump to 5 shows.
  EXPECT_FALSE(store.apply(store_directory(0, {store_member("a", "Anna")})));

  auto first = store.apply(store_directory(5, {store_member("a", "Anna"), store_member("b", "Ben")}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->departed.empty());
  EXPECT_EQ(store.revision(), 5u);

  // Equal and older revisions are stale and change nothing.
  EXPECT_FALSE(store.apply(store_directory(5, {})));
  EXPECT_FALSE(store.apply(store_directory(4, {})));
  EXPECT_EQ(store.current(), first->snapshot);

  auto second = store.apply(store_directory(6, {store_member("a", "Anna")}, SharingState::Available));
  ASSERT_TRUE(second);
  // Departed members are those of the previous snapshot that the new one lacks: from a and b to a
  // alone leaves b. The reason is 2 here and becomes 3 only when sharing is disabled on the host.
  EXPECT_EQ(second->departed, std::vector<std::string>{"b"});
  EXPECT_EQ(second->removal_reason, 2);
  // The first snapshot is immutable: it still lists Ben.
  EXPECT_EQ(first->snapshot->members.size(), 2u);

  auto disabled = store.apply(store_directory(7, {}, SharingState::DisabledOnHost));
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->departed, std::vector<std::string>{"a"});
  EXPECT_EQ(disabled->removal_reason, 3);
  // The store is already empty, so nobody can depart, but the reason is still set from the sharing
  // state.
  auto unavailable = store.apply(store_directory(8, {}, SharingState::UnavailableToRecipient));
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->removal_reason, 2);
}

TEST(DirectoryStore, ListsMembersByNameThenIdentityAndKeepsIntroducedOnesOnlyInTheMap) {
  DirectoryStore store;
  // The input is deliberately unsorted, with identity c ahead of b under the same name. The member
  // with role 2 is left out of the list, which gives four listed members and five in the map.
  auto applied = store.apply(store_directory(
      1, {store_member("d", "Zoe"), store_member("c", "Ann"), store_member("b", "Ann"), store_member("a", "An"),
          store_member("e", "Hidden", 2)}));
  ASSERT_TRUE(applied);
  const auto& snapshot = *applied->snapshot;
  // "An" is a prefix of "Ann" and comes first; equal names go by identity.
  EXPECT_EQ(store_identities(snapshot.members), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(snapshot.by_identity.contains("e"));
  EXPECT_EQ(snapshot.by_identity.at("e").role.value, 2);
  EXPECT_EQ(snapshot.by_identity.size(), 5u);
}

// gtest builds a new fixture for each test, so pending_ starts out empty every time.
class PendingIntroductionsTest : public ::testing::Test {
 protected:
  // Only the first byte varies, which is enough to make ids with different n unequal.
  static TransferId transfer(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = n;
    return TransferId(bytes);
  }
  platform::Instant at(int milliseconds) const { return start_ + std::chrono::milliseconds(milliseconds); }

  platform::Instant start_{std::chrono::seconds(1000)};
  PendingIntroductions pending_;
};

TEST_F(PendingIntroductionsTest, HoldsAtMostFourAtOnce) {
  std::vector<IntroductionSend> sent;
  // All four requests go to the same target, so the limit counts requests and not distinct
  // targets.
  for (std::uint8_t n = 0; n < 4; ++n) {
    auto send = pending_.begin(at(0), "target", transfer(n));
    ASSERT_TRUE(send);
    sent.push_back(*send);
  }
  EXPECT_FALSE(pending_.begin(at(0), "target", transfer(9)));
  // A granted answer frees a slot and fails nothing; an answer for a finished request is ignored.
  EXPECT_EQ(pending_.complete(sent[0].request_id, IntroductionOutcome{}), std::nullopt);
  // The request was already completed by the grant above, so this late refusal finds no entry and
  // cannot fail a transfer that succeeded.
  EXPECT_EQ(pending_.complete(sent[0].request_id, IntroductionOutcome{IntroductionRefusal::NotMember}), std::nullopt);
  EXPECT_TRUE(pending_.begin(at(0), "target", transfer(9)));
  // A refusal of any kind fails the transfer.
  EXPECT_EQ(pending_.complete(sent[1].request_id, IntroductionOutcome{IntroductionRefusal::Capacity}), transfer(1));
}

TEST_F(PendingIntroductionsTest, ResendsTwiceTwoSecondsApartThenExpires) {
  auto send = pending_.begin(at(0), "target", transfer(7));
  ASSERT_TRUE(send);
  EXPECT_TRUE(pending_.due(at(1999)).empty());
  EXPECT_EQ(pending_.next_deadline(), at(2000));

  auto first = pending_.due(at(2000));
  ASSERT_EQ(first.size(), 1u);
  // The resend equals the first send in full, including its request id, so an answer to either
  // copy completes the same request.
  EXPECT_EQ(std::get<IntroductionSend>(first[0]), *send);
  // This call comes 100 ms late on purpose. The next deadline counts from the actual resend, 4100
  // + 2000 = 6100, and not from the planned 4000, which is why nothing is due at 6099.
  auto second = pending_.due(at(4100));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<IntroductionSend>(second[0]));
  EXPECT_TRUE(pending_.due(at(6099)).empty());
  auto expired = pending_.due(at(6100));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(std::get<IntroductionExpired>(expired[0]).transfer, transfer(7));
  EXPECT_EQ(pending_.size(), 0u);
  // Expiry has already reported the transfer as failed, so a refusal that arrives afterwards must
  // not report it a second time.
  EXPECT_EQ(pending_.complete(send->request_id, IntroductionOutcome{IntroductionRefusal::NotMember}), std::nullopt);
  EXPECT_FALSE(pending_.next_deadline());
}

TEST_F(PendingIntroductionsTest, DueComesInDeadlineOrderAndSkipsCompletedRequests) {
  auto a = pending_.begin(at(0), "a", transfer(1));
  // b and c share the deadline 2010, while a is due at 2000. Completing b must remove only b and
  // leave c, although both wait for the same instant.
  auto b = pending_.begin(at(10), "b", transfer(2));
  auto c = pending_.begin(at(10), "c", transfer(3));
  ASSERT_TRUE(a && b && c);
  pending_.complete(b->request_id, IntroductionOutcome{});
  auto due = pending_.due(at(3000));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(std::get<IntroductionSend>(due[0]).target, "a");
  EXPECT_EQ(std::get<IntroductionSend>(due[1]).target, "c");
}

}  // namespace
}  // namespace mesh_vpn::sharing
