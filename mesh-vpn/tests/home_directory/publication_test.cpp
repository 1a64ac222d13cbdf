/*
 * Checks how a Publication turns a set of leases into directories, departures and answers to
 * introduction requests. Most tests run a first round to give everyone a current directory, change
 * one lease or ask for one introduction, and run another round to see who gets a new frame. Those
 * steps share one publication, so their order matters: revisions rise from round to round, and an
 * introduction that was granted shows up in the next round.
 */
#include <gtest/gtest.h>

#include "directory_fixtures.hpp"

namespace mesh_vpn::home_runtime::directory::testing {
namespace {

using ::mesh_vpn::directory::IntroductionOutcome;
using ::mesh_vpn::directory::IntroductionRefusal;

// Devices 1 to 4 are paired and 5 is left pending. Any other number is unknown to the registry
// unless the test confirms it.
class PublicationTest : public DirectoryFixture {
 protected:
  void SetUp() override {
    for (std::uint32_t d : {1, 2, 3, 4}) confirm(d);
    pend(5);
  }
};

TEST_F(PublicationTest, TheViewListsVisibleConfirmedMembersWithTheirRoles) {
  const std::vector<SharingLease> leases = {
      lease(1), lease(2, {.capable = false}), lease(3, {.hidden = true}), lease(4, {.password = true}),
      lease(5), lease(6)};
  const DirectoryView view = DirectoryView::build(leases, *registry_);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> members;
  for (const auto& m : view.members) members.emplace_back(device_of(m.identity), m.role.value);
  // Two of the six leases are listed: 1 with role 0, and 2 with role 1 because it lacks the
  // capability. The hidden, password, pending and unknown ones stay out.
  EXPECT_EQ(members, ordered({{1, 0}, {2, 1}}));
  // Every lease has an entry, listed or not.
  EXPECT_EQ(view.entries.size(), 6u);
  // Names only for confirmed, paired devices: not the password lease, the pending or the unknown one.
  for (std::uint32_t d : {1, 2, 3}) EXPECT_EQ(view.entries.at(identity_of(d)).display_name, "Device " + std::to_string(d));
  for (std::uint32_t d : {4, 5, 6}) EXPECT_FALSE(view.entries.at(identity_of(d)).display_name) << d;
  // Hidden device 3 can be introduced and would then carry role 2; pending device 5 cannot.
  EXPECT_EQ(view.introduced_sender(identity_of(3))->role.value, 2);
  EXPECT_FALSE(view.introduced_sender(identity_of(5)));
  // Hiding does not end membership, so device 3 still counts. Device 4 is paired too, but this
  // lease came in by password and so does not.
  EXPECT_TRUE(is_confirmed_member(*registry_, leases[2]));
  EXPECT_FALSE(is_confirmed_member(*registry_, leases[3]));
}

TEST_F(PublicationTest, EachRecipientGetsItsDirectoryOnceUntilSomethingChangesForIt) {
  std::vector<SharingLease> leases = {
      lease(1), lease(2, {.capable = false}), lease(3, {.hidden = true}), lease(4, {.password = true}), lease(5)};
  const auto frames = round(leases);
  EXPECT_TRUE(frames.departures.empty());
  const auto got = seen(frames.directories);
  // Never itself; a hidden member is listed to nobody but gets its own list; the member
  // without the capability is listed with role 1 and gets nothing; the password lease gets
  // state 2 and no members; the unconfirmed device nothing.
  EXPECT_EQ(got, (std::map<std::uint32_t, Seen>{
                     {1, {1, SharingState::Available, ordered({{2, 1}})}},
                     {3, {1, SharingState::Available, ordered({{1, 0}, {2, 1}})}},
                     {4, {1, SharingState::UnavailableToRecipient, {}}},
                 }));
  EXPECT_EQ(publication_.revision(), 1u);

  // Nothing changed: nothing is sent and the revision stays.
  EXPECT_TRUE(round(leases).directories.empty());
  EXPECT_EQ(publication_.revision(), 1u);

  // The refresh mark asks for one recipient's directory again.
  leases[0].home->mark_directory_resend();
  // One frame goes out, and sending it is enough to raise the revision from 1 to 2.
  EXPECT_EQ(seen(round(leases).directories).size(), 1u);
  EXPECT_EQ(publication_.revision(), 2u);

  // Sharing off: every capable member and the password lease get state 1 without members.
  const auto off = seen(round(leases, false).directories);
  // All frames of a round share its revision, here 3. Device 2 lacks the capability and device 5
  // is unconfirmed, so neither is told.
  EXPECT_EQ(off, (std::map<std::uint32_t, Seen>{{1, {3, SharingState::DisabledOnHost, {}}},
                                                {3, {3, SharingState::DisabledOnHost, {}}},
                                                {4, {3, SharingState::DisabledOnHost, {}}}}));
  const auto on = seen(round(leases, true).directories);
  EXPECT_EQ(on.at(1).members, ordered({{2, 1}}));
  EXPECT_EQ(on.at(4).sharing, SharingState::UnavailableToRecipient);
}

TEST_F(PublicationTest, AVisibleMemberThatRejoinsLeavesFirstAndComesBackUnderAHigherRevision) {
  std::vector<SharingLease> leases = {lease(1), lease(2), lease(3, {.hidden = true})};
  round(leases);
  const std::uint64_t before = publication_.revision();

  // The same device under session 2 counts as a rejoin, although nothing else about the lease
  // differs.
  leases[1] = lease(2, {.session = 2});
  const auto frames = round(leases);
  const auto departures = seen(frames.departures);
  // Those holding a current list (1 and the hidden 3) see 2 leave; 2 itself gets no departure.
  EXPECT_EQ(departures, (std::map<std::uint32_t, Seen>{{1, {before + 1, SharingState::Available, {}}},
                                                       {3, {before + 1, SharingState::Available, listing({1})}}}));
  const auto directories = seen(frames.directories);
  // Device 2 is among the three, since its new session has not had a directory yet.
  ASSERT_EQ(directories.size(), 3u);
  for (const auto& [device, frame] : directories) EXPECT_EQ(frame.revision, before + 2) << device;
  EXPECT_EQ(directories.at(1).members, listing({2}));

  // A hidden member's new session causes no departures.
  leases[2] = lease(3, {.hidden = true, .session = 2});
  const auto hidden = round(leases);
  EXPECT_TRUE(hidden.departures.empty());
  EXPECT_EQ(seen(hidden.directories).size(), 1u);  // only 3, whose session changed
}

TEST_F(PublicationTest, IntroductionRequestsAreAnsweredInOrder) {
  const SharingLease visible = lease(1);
  const SharingLease hidden = lease(2, {.hidden = true});
  const SharingLease hidden_target = lease(3, {.hidden = true});
  const SharingLease incapable_target = lease(4, {.capable = false});
  const SharingLease unconfirmed = lease(5, {.hidden = true});
  const SharingLease password = lease(6, {.password = true});
  // A default outcome holds no refusal, which is how a grant is expressed.
  const IntroductionOutcome granted{};
  struct Case {
    const SharingLease* requester;
    // Empty when the requested target has no lease.
    std::optional<SharingLease> target;
    bool sharing;
    IntroductionOutcome expected;
  };
  // The order of the checks shows where several reasons apply at once. The first case has an
  // unconfirmed requester, no target and sharing off, and the answer is NotMember; the third has a
  // confirmed requester, and sharing being off outranks the missing target.
  const std::vector<Case> cases = {
      {&unconfirmed, std::nullopt, false, {IntroductionRefusal::NotMember}},
      {&password, visible, true, {IntroductionRefusal::NotMember}},
      {&hidden, std::nullopt, false, {IntroductionRefusal::SharingDisabled}},
      {&hidden, std::nullopt, true, {IntroductionRefusal::TargetUnavailable}},
      {&hidden, hidden_target, true, {IntroductionRefusal::TargetUnavailable}},
      {&hidden, incapable_target, true, {IntroductionRefusal::TargetUnavailable}},
      {&hidden, unconfirmed, true, {IntroductionRefusal::TargetUnavailable}},
      {&visible, lease(2), true, granted},  // visible to visible: nothing recorded
      {&hidden, visible, true, granted},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(publication_.decide(*registry_, *cases[i].requester, cases[i].target, cases[i].sharing), cases[i].expected)
        << "case " << i;
  }
  // Of the two grants, just the last leaves a record: device 2, hidden, as a sender to device 1.
  const auto* senders = publication_.introductions().senders_of(identity_of(1));
  ASSERT_NE(senders, nullptr);
  EXPECT_EQ(*senders, (IdentitySet{identity_of(2)}));
  // The visible request from 1 to 2 recorded nothing, so device 1 has no recipients.
  EXPECT_EQ(publication_.introductions().recipients_of(identity_of(1)), nullptr);
}

TEST_F(PublicationTest, AnIntroducedMemberIsListedToItsRecipientUntilItsSessionEnds) {
  std::vector<SharingLease> leases = {lease(1), lease(2, {.hidden = true}), lease(3)};
  // Gives all three their first directory; without it the next round would send to everyone and
  // hide what the introduction changed.
  round(leases);
  EXPECT_EQ(publication_.decide(*registry_, leases[1], leases[0], true), IntroductionOutcome{});
  auto frames = seen(round(leases).directories);
  ASSERT_EQ(frames.size(), 1u);  // only the recipient's list changed
  // Device 3 with role 0 comes first, then the introduced device 2 with role 2.
  EXPECT_EQ(frames.at(1).members, listing({3}) + listing({2}, 2));

  // Asking again changes nothing and sends nothing.
  EXPECT_EQ(publication_.decide(*registry_, leases[1], leases[0], true), IntroductionOutcome{});
  EXPECT_TRUE(round(leases).directories.empty());

  // The sender reconnects: the introduction ends and the recipient's list drops it.
  leases[1] = lease(2, {.hidden = true, .session = 2});
  frames = seen(round(leases).directories);
  EXPECT_EQ(frames.at(1).members, listing({3}));
  EXPECT_EQ(publication_.introductions().senders_of(identity_of(1)), nullptr);
}

TEST_F(PublicationTest, IntroductionsEndWhenTheTargetHidesOrSharingStops) {
  std::vector<SharingLease> leases = {lease(1), lease(2, {.hidden = true}), lease(3, {.hidden = true})};
  round(leases);
  ASSERT_EQ(publication_.decide(*registry_, leases[1], leases[0], true), IntroductionOutcome{});
  round(leases);
  leases[0] = lease(1, {.hidden = true});  // same session, now hidden
  // The mark makes a frame for device 1 due in this round, so that at(1) has something to find.
  leases[0].home->mark_directory_resend();
  auto frames = seen(round(leases).directories);
  // Device 3 is hidden and was never introduced, so once the introduction of 2 has ended nobody is
  // left to list.
  EXPECT_TRUE(frames.at(1).members.empty());
  EXPECT_EQ(publication_.introductions().senders_of(identity_of(1)), nullptr);

  leases[0] = lease(1);
  ASSERT_EQ(publication_.decide(*registry_, leases[2], leases[0], true), IntroductionOutcome{});
  round(leases);
  // A single round with sharing off ends the introduction; the leases themselves do not change.
  round(leases, false);
  EXPECT_EQ(publication_.introductions().senders_of(identity_of(1)), nullptr);
  frames = seen(round(leases, true).directories);
  EXPECT_TRUE(frames.at(1).members.empty());  // turning sharing on again restores nothing
}

TEST_F(PublicationTest, ARecipientTakesAtMostEightIntroducedSenders) {
  // Devices 10 to 18 make nine senders, one more than a recipient takes. They sit at leases[1] to
  // leases[9], behind the recipient at index 0.
  for (std::uint32_t d = 10; d < 19; ++d) confirm(d);
  std::vector<SharingLease> leases = {lease(1)};
  for (std::uint32_t d = 10; d < 19; ++d) leases.push_back(lease(d, {.hidden = true}));
  round(leases);
  for (std::size_t i = 1; i <= 8; ++i) {
    EXPECT_EQ(publication_.decide(*registry_, leases[i], leases[0], true), IntroductionOutcome{}) << i;
  }
  // Device 18 is the ninth to ask and is refused, while the eight before it keep their places.
  EXPECT_EQ(publication_.decide(*registry_, leases[9], leases[0], true),
            IntroductionOutcome{IntroductionRefusal::Capacity});
  EXPECT_EQ(seen(round(leases).directories).at(1).members.size(), 8u);

  // One of the eight leaves: its place is free again.
  leases.erase(leases.begin() + 1);
  // decide is not given the list of leases, so this round is what tells the publication that
  // device 10 has gone. Asking before it would still meet a full recipient.
  round(leases);
  // The erase moved the indices down by one, so back() is used to reach device 18, the one refused
  // above.
  EXPECT_EQ(publication_.decide(*registry_, leases.back(), leases[0], true), IntroductionOutcome{});
}

}  // namespace
}  // namespace mesh_vpn::home_runtime::directory::testing
