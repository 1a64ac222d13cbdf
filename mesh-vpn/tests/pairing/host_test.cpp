// The pairing host's owner operations and commit hand-over, its expiry and the status pushes
// on the virtual clock.

#include "mesh_vpn/pairing/host.hpp"

#include <chrono>

#include "host_fixtures.hpp"
#include "pairing_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::pairing {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using testing::AttachedHost;
using testing::FakeMesh;
using testing::outcome;
using testing::protocol;
using testing::TestDevice;

// Checks only which state is held; the values inside it need a separate comparison.
template <class Alternative>
bool holds(const RevisedSnapshot& revised) {
  return std::holds_alternative<Alternative>(revised.snapshot.state);
}

// A host with a device in the comparison (not yet approved) on a manual clock.
struct ComparingHost {
  // Member order is the setup sequence, since each initializer uses the ones above it: clock,
  // host, pool, device, invitation, then the Begin that yields the challenge. If any step is
  // refused, the constructor throws and the test stops there.
  platform::ManualClock clock;
  AttachedHost attached{clock};
  std::shared_ptr<FakeMesh> mesh = std::make_shared<FakeMesh>();
  // The session lasts an hour, well past the 300 second invitation, so a lapse of the pairing
  // comes from the invitation and not from the session.
  TestDevice device{7, mesh, clock.now() + 1h};
  PairingInvitation invitation = attached.invite(testing::host_identity());
  message::Challenge challenge = testing::challenge_of(device.begin(*attached.host, invitation));

  PairingHost& host() { return *attached.host; }
  VpnResult<std::vector<std::uint8_t>> approve() {
    return device.send(host(), message::Approve{challenge.pair_id, challenge.digest});
  }
};

TEST(PairingHostOwner, OperationsFollowTheTransitionTable) {
  platform::ManualClock clock;
  // Without a committer nobody could take up an approved pairing, so create is refused, and the
  // refusal leaves the revision at 0.
  const auto bare = PairingHost::make(clock);
  EXPECT_TRUE(holds<PairingSnapshot::Idle>(bare->status()));
  EXPECT_EQ(bare->status().revision, 0u);
  EXPECT_FALSE(bare->deadline());
  EXPECT_EQ(outcome(bare->create(testing::host_identity())), protocol("pairing is unavailable on this host"));
  EXPECT_EQ(bare->status().revision, 0u);

  AttachedHost attached(clock);
  PairingHost& host = *attached.host;
  const auto created = host.create(testing::host_identity());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->lifetime_millis, 300'000u);
  const PairInvitationId id = created->invitation.invitation_id;
  const auto other_id = random_value<PairInvitationId>().value();
  const auto other_pair = random_value<PairSessionId>().value();
  EXPECT_EQ(host.deadline(), clock.now() + 300s);
  EXPECT_EQ(outcome(host.create(testing::host_identity())), protocol("another pairing is already active"));
  EXPECT_EQ(outcome(host.cancel(other_id)), protocol("pairing invitation changed"));
  EXPECT_EQ(outcome(host.decide(other_pair, DeclineDecision{})), protocol("no client is pairing"));
  // A limit equal to the current time is refused: it has to lie in the future. The next check uses
  // a valid time with the wrong id and gets the same message.
  EXPECT_EQ(outcome(host.limit_invitation(id, clock.now())),
            protocol("pairing invitation changed or expired"));
  EXPECT_EQ(outcome(host.limit_invitation(other_id, clock.now() + 1s)),
            protocol("pairing invitation changed or expired"));

  // A later limit keeps the deadline but still counts as a change.
  const std::uint64_t before = host.status().revision;
  // The invitation ends 300 s from now, so asking for 400 s returns 300 s, the earlier of the two.
  // The 100 s limit below is earlier and takes effect. Each accepted call adds one to the
  // revision.
  EXPECT_EQ(host.limit_invitation(id, clock.now() + 400s).value(), 300s);
  EXPECT_EQ(host.status().revision, before + 1);
  EXPECT_EQ(host.limit_invitation(id, clock.now() + 100s).value(), 100s);
  // A failure reported for another invitation is ignored, so the revision stays at before + 2.
  // Only the matching id below ends the pairing and brings it to before + 3.
  host.fail_invitation(other_id, EnrollmentFailure::Rejected);
  EXPECT_EQ(host.status().revision, before + 2);
  host.fail_invitation(id, EnrollmentFailure::AccountNotLinked);
  const RevisedSnapshot failed = host.status();
  EXPECT_EQ(failed.snapshot, PairingSnapshot{PairingSnapshot::Failed{EnrollmentFailure::AccountNotLinked}});
  EXPECT_EQ(failed.revision, before + 3);
  // Once the pairing has ended, the same calls are still refused but with other messages than
  // while it was inviting, even when the invitation id is the right one.
  EXPECT_EQ(outcome(host.cancel(id)), protocol("pairing invitation is no longer active"));
  EXPECT_EQ(outcome(host.decide(other_pair, DeclineDecision{})), protocol("pairing is no longer active"));
  EXPECT_EQ(outcome(host.limit_invitation(id, clock.now() + 1s)), protocol("pairing invitation expired"));

  // A new invitation resets the outcome; the owner's cancel ends it Rejected.
  const auto second = host.create(testing::host_identity()).value();
  EXPECT_TRUE(holds<PairingSnapshot::Inviting>(host.status()));
  ASSERT_TRUE(host.cancel(second.invitation.invitation_id));
  EXPECT_TRUE(holds<PairingSnapshot::Rejected>(host.status()));
}

TEST(PairingHostOwner, DecidesOnlyTheComparisonItShows) {
  ComparingHost comparing;
  PairingHost& host = comparing.host();
  const RevisedSnapshot shown = host.status();
  const auto& comparison = std::get<PairingSnapshot::Comparing>(shown.snapshot.state);
  // The host side counts as approved as soon as the comparison starts; what is still open is the
  // device's approval.
  EXPECT_TRUE(comparison.host_approved);
  EXPECT_FALSE(comparison.client_approved);

  EXPECT_EQ(outcome(host.decide(random_value<PairSessionId>().value(), DeclineDecision{})),
            protocol("pairing changed"));
  EXPECT_EQ(
      outcome(host.decide(comparison.pair_id, ApproveDecision{random_value<PairTranscriptDigest>().value()})),
      protocol("pairing transcript changed"));
  // With the right pair id and digest the approval is accepted, but the host side was already
  // approved. The snapshot and revision therefore stay as shown, and no change is counted.
  const auto approved = host.decide(comparison.pair_id, ApproveDecision{comparison.digest});
  ASSERT_TRUE(approved);
  EXPECT_EQ(*approved, shown.snapshot);
  EXPECT_EQ(host.status().revision, shown.revision);

  // An earlier host approval does not bind the owner: while the commit has not begun, a decline
  // still ends the pairing.
  const auto declined = host.decide(comparison.pair_id, DeclineDecision{});
  ASSERT_TRUE(declined);
  EXPECT_EQ(*declined, PairingSnapshot{PairingSnapshot::Rejected{}});
  EXPECT_EQ(host.status().revision, shown.revision + 1);
}

TEST(PairingHostOwner, InvitationExpiresOnTheVirtualClockAndWakesWaiters) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    AttachedHost attached(rt::clock());
    PairingHost& host = *attached.host;
    const auto first = host.create(testing::host_identity()).value();
    EXPECT_EQ(first.lifetime_millis, 300'000u);
    // Stops one millisecond short of the deadline: 299,999 ms have passed, so at most 1 ms may
    // remain and the state must still be Inviting.
    co_await rt::sleep(300s - 1ms);
    const RevisedSnapshot inviting = host.status();
    EXPECT_LE(std::get<PairingSnapshot::Inviting>(inviting.snapshot.state).remaining_millis, 1u);

    rt::Notified woken = host.changed();
    // Registers the waiter before the deadline passes. The wait itself starts only after status()
    // has already reported the expiry, so a notification sent in between has to be kept for it.
    woken.enable();
    co_await rt::sleep(1ms);
    const RevisedSnapshot expired = host.status();
    EXPECT_EQ(expired.snapshot, PairingSnapshot{PairingSnapshot::Expired{}});
    EXPECT_EQ(expired.revision, inviting.revision + 1);
    // The timeout turns a missing notification into a failed check instead of a test that waits
    // forever.
    auto waiting = rt::timeout(1s, std::move(woken));
    EXPECT_TRUE(co_await std::move(waiting)) << "the expiry was not notified";

    // A create after a lapse that nobody saw expires the old pairing first.
    CO_ASSERT_TRUE(host.create(testing::host_identity()));
    co_await rt::sleep(301s);
    // Reads the stored state directly, because status() would apply the expiry itself. The create
    // that follows then makes two changes, one for the expiry and one for the new invitation,
    // hence lapsed + 2.
    const std::uint64_t lapsed = host.state().state.revision;
    CO_ASSERT_TRUE(host.create(testing::host_identity()));
    EXPECT_EQ(host.status().revision, lapsed + 2);
    EXPECT_TRUE(holds<PairingSnapshot::Inviting>(host.status()));
  });
}

TEST(PairingCommit, HandOverAndResults) {
  ComparingHost comparing;
  PairingHost& host = comparing.host();
  const PairSessionId pair_id = comparing.challenge.pair_id;
  // Set by hand so that the name can be recognized in the Paired snapshot at the end.
  host.state().state.host_name = "Den";

  // The host side is approved already, so the missing approval here is the device's.
  EXPECT_EQ(outcome(host.begin_commit(pair_id)), protocol("pairing approvals are incomplete"));
  EXPECT_FALSE(host.finish_commit(pair_id, std::nullopt)) << "success needs a begun commit";
  ASSERT_TRUE(comparing.approve());
  ASSERT_TRUE(comparing.approve()) << "a second approval queues nothing more";
  // Two approvals were accepted but only one id was queued: the first receive yields it and the
  // second finds the channel empty.
  EXPECT_EQ(comparing.attached.commits.try_recv().value(), pair_id);
  EXPECT_FALSE(comparing.attached.commits.try_recv().has_value());

  const auto commit = host.begin_commit(pair_id);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->client_identity, comparing.device.identity);
  EXPECT_EQ(commit->client_name, "Laptop7");
  // A commit can begin only once. The second attempt gets the same message as one made too early,
  // although both approvals are in.
  EXPECT_EQ(outcome(host.begin_commit(pair_id)), protocol("pairing approvals are incomplete"));

  // Committing: no expiry, no deadline, no owner cancel or decline, no device reject.
  comparing.clock.advance(2h);
  // Two hours exceed both the 300 s invitation and the one hour session, yet the pairing stays in
  // Comparing, because a begun commit waits for its result alone.
  EXPECT_FALSE(host.deadline());
  EXPECT_TRUE(holds<PairingSnapshot::Comparing>(host.status()));
  EXPECT_EQ(outcome(host.cancel(comparing.invitation.invitation_id)), protocol("pairing invitation changed"));
  EXPECT_EQ(outcome(host.decide(pair_id, DeclineDecision{})), protocol("pairing changed"));
  // The device's reject is not answered with an error but with the current state, which is
  // unchanged.
  EXPECT_TRUE(std::holds_alternative<PairingSnapshot::Comparing>(
      testing::answered_state(comparing.device.send(host, message::Reject{pair_id}))));

  // An empty failure means success. It is accepted now because begin_commit has run; the same call
  // was refused at the top of the test.
  ASSERT_TRUE(host.finish_commit(pair_id, std::nullopt));
  EXPECT_EQ(
      host.status().snapshot,
      (PairingSnapshot{PairingSnapshot::Paired{comparing.device.identity, std::string("Den"), pair_id}}));
  // The first result is final: neither a repeated success nor a late failure replaces Paired.
  EXPECT_FALSE(host.finish_commit(pair_id, std::nullopt));
  EXPECT_FALSE(host.finish_commit(pair_id, EnrollmentFailure::Rejected));
}

TEST(PairingCommit, FailedHandOversEndThePairing) {
  test_support::CapturedLog log("warn,mesh_vpn::pairing=info");
  struct Case {
    const char* name;
    // Runs once the pairing is already in the comparison, so it changes only what the approval
    // finds when it tries to queue the commit.
    std::function<void(ComparingHost&)> arrange;
    std::string begin_error;  // empty: the approval itself fails the pairing
  };
  const std::vector<Case> cases = {
      {"no committer", [](ComparingHost& c) { c.host().set_committer(std::nullopt); }, ""},
      {"channel full",
       [](ComparingHost& c) {
         // Capacity 1 is used up by an unrelated id, so the pairing's own id no longer fits. The
         // receiver moves into the fixture to keep the channel open; if it died here, this would
         // become the closed channel case.
         auto [sender, receiver] = rt::mpsc::channel<PairSessionId>(1);
         ASSERT_TRUE(sender.try_send(random_value<PairSessionId>().value()));
         c.host().set_committer(sender);
         c.attached.commits = std::move(receiver);
       },
       ""},
      {"receiver gone",
       [](ComparingHost& c) {
         // The receiver is a local and is destroyed when the lambda returns, so the host holds a
         // sender whose other end is gone by the time of the approval.
         auto [sender, receiver] = rt::mpsc::channel<PairSessionId>(1);
         c.host().set_committer(std::move(sender));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own host, because a failed pairing cannot be approved again.
    ComparingHost comparing;
    c.arrange(comparing);
    EXPECT_EQ(testing::answered_state(comparing.approve()),
              PairingSnapshot::State{PairingSnapshot::Failed{EnrollmentFailure::Unspecified}});
  }
  // Three cases, one warning each: a lower count means a failure went unlogged, a higher one that
  // it was logged twice.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Home pairing enrollment could not be queued") !=
                                   std::string::npos;
                          }),
            3);

  // The commit's own refusals; a failure result still ends an approved pairing.
  {
    ComparingHost comparing;
    ASSERT_TRUE(comparing.approve());
    // The session ends after the approval but before the commit, so begin_commit is refused by the
    // pool. That refusal alone does not end the pairing, which is why the failure result below is
    // still accepted.
    comparing.mesh->end_session(comparing.device.identity);
    EXPECT_EQ(outcome(comparing.host().begin_commit(comparing.challenge.pair_id)),
              "security validation failed: Home payload has no matching live authenticated endpoint");
    EXPECT_TRUE(comparing.host().finish_commit(comparing.challenge.pair_id,
                                               EnrollmentFailure::RegistrationUnavailable));
    EXPECT_EQ(comparing.host().status().snapshot,
              PairingSnapshot{PairingSnapshot::Failed{EnrollmentFailure::RegistrationUnavailable}});
  }
  {
    ComparingHost comparing;
    ASSERT_TRUE(comparing.approve());
    // Before begin_commit the owner can still cancel, even with both approvals in and the id
    // queued. The queued id then leads nowhere: beginning is refused and a failure result has
    // nothing left to end.
    ASSERT_TRUE(comparing.host().cancel(comparing.invitation.invitation_id));
    EXPECT_EQ(outcome(comparing.host().begin_commit(comparing.challenge.pair_id)),
              protocol("pairing expired"));
    EXPECT_FALSE(comparing.host().finish_commit(comparing.challenge.pair_id, EnrollmentFailure::Unspecified));
  }
  {
    ComparingHost comparing;
    ASSERT_TRUE(comparing.approve());
    comparing.mesh.reset();
    // The fixture and the device each hold a reference, so both must be dropped to destroy the
    // pool. The refusal shows that the host does not keep the pool alive itself.
    comparing.device.mesh.reset();
    EXPECT_EQ(outcome(comparing.host().begin_commit(comparing.challenge.pair_id)),
              protocol("pairing transport stopped"));
  }
  {
    platform::ManualClock clock;
    AttachedHost attached(clock);
    EXPECT_EQ(outcome(attached.host->begin_commit(random_value<PairSessionId>().value())),
              protocol("pairing endpoint unavailable"));
  }
}

TEST(PairingUpdates, PushesEveryChangeAndTheExpiryToTheBoundDevice) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    AttachedHost attached(rt::clock());
    PairingHost& host = *attached.host;
    auto mesh = std::make_shared<FakeMesh>();
    TestDevice device(7, mesh, rt::clock().now() + 1h);
    rt::CancellationToken token;
    // The update loop runs beside the test on the virtual clock. Each sleep in the test gives it a
    // turn to see a change and push it, so the checks on sent payloads come after a sleep.
    auto updates = rt::spawn(host.run_updates(token));

    const auto invitation = host.create(testing::host_identity()).value().invitation;
    co_await rt::sleep(1s);
    EXPECT_TRUE(mesh->sent().empty()) << "no device is bound yet";

    const auto challenge = testing::challenge_of(device.begin(host, invitation));
    co_await rt::sleep(1s);
    // Calling back() on an empty vector is undefined, so this check has to stop the test. The
    // plain gtest ASSERT macros use return, which a coroutine does not allow.
    CO_ASSERT_TRUE(!mesh->sent().empty());
    // Has to be a copy: sent() returns a temporary vector, and a reference into it would dangle
    // after this line.
    const auto pushed_comparing = mesh->sent().back();
    EXPECT_EQ(pushed_comparing.identity, device.identity);
    // Compares the position in the state variant, so reordering its alternatives would break this
    // check.
    EXPECT_EQ(testing::answered_state(pushed_comparing.payload).index(), 2u) << "Comparing";

    // No request comes; the deadline alone ends the pairing and the device hears of it.
    co_await rt::sleep(300s);
    // By now 302 s have passed since the invitation, beyond its 300 s but far within the session's
    // hour, so the last push must report the expiry.
    const auto last = mesh->sent().back();
    EXPECT_EQ(testing::answered_state(last.payload), PairingSnapshot::State{PairingSnapshot::Expired{}});
    EXPECT_EQ(host.status().snapshot, PairingSnapshot{PairingSnapshot::Expired{}});

    // A pool that is gone is never touched: the push quietly does nothing.
    device.mesh.reset();
    mesh.reset();
    auto pushing = host.send_update();
    EXPECT_TRUE(co_await std::move(pushing));
    (void)challenge;
    // Cancel before awaiting: the loop is told to stop through the token, and the await then
    // confirms that the task ended normally.
    token.cancel();
    auto ended = co_await std::move(updates);
    EXPECT_TRUE(ended.has_value());
  });
}

}  // namespace
}  // namespace mesh_vpn::pairing
