// Peer-session establishment between managers joined by the in-memory mesh, on virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peer_session_mesh.hpp"
#include "platform/runtime/join_set.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace relay_lib::transport::peer_authentication {
namespace {

using platform::Instant;
using platform::runtime::JoinHandle;
using platform::runtime::JoinSet;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test::Frame;
using test::PeerSessionMesh;
using Kind = PeerSessionError::Kind;
using namespace std::chrono_literals;

// Every success reads the same, so a test that cares which session it got compares the sessions
// themselves.
std::string outcome(const SetupResult& result) { return result ? "session" : to_string(result.error()); }

// Parameters are taken by value so that a spawned task owns them after the caller's expression has
// ended. The transport still only points at the mesh, which has to outlive the task.
Task<SetupResult> ensure(PeerSessionMesh::Transport transport, std::shared_ptr<PeerSessionManager> manager,
                         std::string peer) {
  co_return co_await manager->ensure_sender(transport, std::move(peer));
}

// Ensures a session and keeps the result where the test can see it.
Task<void> ensure_into(PeerSessionMesh::Transport transport, std::shared_ptr<PeerSessionManager> manager,
                       std::string peer, std::shared_ptr<std::vector<SetupResult>> results) {
  // The push happens after the wait, so results are in order of completion and not of spawning,
  // and a task aborted while waiting adds nothing.
  results->push_back(co_await manager->ensure_sender(transport, std::move(peer)));
}

// (g++ 12 miscompiles a co_await in a loop condition whose result is only tested.)
Task<void> settle(JoinSet<void>& set) {
  for (;;) {
    auto outcome = co_await set.join_next();
    // Empty means that no task is left in the set. How each task ended is not looked at; tests
    // read the shared results instead.
    if (!outcome) co_return;
  }
}

// The transport logs a frame before the link can drop it, so tests can still count and time
// Requests that never arrive.
bool drops_everything(const Frame&) { return true; }

TEST(PeerSessionManager, EstablishesOnceAndReusesTheSession) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    mesh.to_responder.delay = 20ms;
    mesh.to_initiator.delay = 20ms;
    // Virtual time moves only by the configured delays and timers, so the durations below are
    // compared exactly.
    const Instant start = platform::runtime::now();

    auto results = std::make_shared<std::vector<SetupResult>>();
    JoinSet<void> callers;
    for (int i = 0; i < 3; ++i)
      callers.spawn(ensure_into(mesh.transport(alice), alice.manager, bob.text, results));
    co_await settle(callers);
    EXPECT_EQ(mesh.sent_of_phase(0), 1u);  // one Request for three callers
    // An Establishment is also sent only once: the callers share the whole setup and not just its
    // first frame.
    EXPECT_EQ(mesh.sent_of_phase(2), 1u);
    EXPECT_EQ(results->size(), 3u);
    for (const auto& r : *results) {
      EXPECT_EQ(outcome(r), "session");
      if (r && results->front()) {
        EXPECT_EQ(*r, *results->front());
      }
    }
    const SharedSendSession session = *results->front();
    // Four frames at 20 ms each: Request, Challenge, Establishment, Confirmation. The session
    // itself dates from the Challenge's arrival at 40 ms, which is why the expiry below counts
    // from there and not from 80 ms.
    EXPECT_EQ(platform::runtime::now() - start, 80ms);
    EXPECT_TRUE(alice.manager->is_current_sender(bob.text, session));
    // Expires 590 s after it was made, 10 s before the responder's limit.
    EXPECT_EQ(alice.manager->sender_expires_at(bob.text), start + 40ms + 590s);

    // The responder holds the receive session under the same id.
    auto received = bob.manager->receiver(session->state().session_id());
    // The id was taken from the initiator's state, so finding it here shows that both ends arrived
    // at the same one.
    EXPECT_TRUE(received.has_value());
    auto unknown = bob.manager->receiver(crypto::session::SessionId{});
    EXPECT_EQ(to_string(unknown.error()), "No active session exists");

    // The stored session comes back without a frame.
    auto again = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    EXPECT_TRUE(again && *again == session);
    // The Request and the Establishment. Replies are carried by the mesh without a transport and
    // do not appear in this log.
    EXPECT_EQ(mesh.sent.size(), 2u);

    // Once expired it is pruned and a new one is made.
    co_await platform::runtime::sleep(600s);
    // The clock now stands at 600.08 s, past the expiry at 590.04 s.
    EXPECT_FALSE(alice.manager->sender_expires_at(bob.text));
    EXPECT_FALSE(alice.manager->is_current_sender(bob.text, session));
    auto renewed = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    // The CO_ASSERT macros are used in coroutines because gtest's own ASSERT macros contain a
    // plain return, which a coroutine does not allow. The lines below dereference the result, so
    // the test has to stop here on failure.
    CO_ASSERT_TRUE(renewed && *renewed != session);
    EXPECT_TRUE(alice.manager->is_current_sender(bob.text, *renewed));
    EXPECT_FALSE(alice.manager->is_current_sender(bob.text, session));
    EXPECT_EQ(mesh.sent_of_phase(0), 2u);
  });
}

TEST(PeerSessionManager, PruningDropsAStaleIndexEntryButKeepsTheNewerSession) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    auto older = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    co_await platform::runtime::sleep(100s);
    // Without this the next call would return the stored session and both results would be the
    // same one.
    EXPECT_EQ(alice.manager->invalidate_sender(bob.text), true);
    auto newer = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    CO_ASSERT_TRUE(older && newer);
    const Instant old_expiry = (*older)->state().expires();
    const Instant new_expiry = (*newer)->state().expires();
    // The links have no delay, so a setup takes no virtual time and the gap is exactly the sleep
    // of 100 s.
    EXPECT_EQ(new_expiry - old_expiry, 100s);

    // An index entry left by the replaced session, and the current one.
    SendSessions senders;
    // A store and an index separate from the manager's own, so that the stale entry can be put in
    // directly.
    senders.insert(bob.text, *newer);
    flights::OutboundState outbound;
    outbound.expiries = {{old_expiry, bob.text}, {new_expiry, bob.text}};
    // The first entry is due, but the session stored under that peer lives 100 s longer. Removing
    // by peer text alone would throw away the newer session.
    outbound.prune(senders, old_expiry);
    EXPECT_EQ(outbound.expiries.size(), 1u);
    EXPECT_TRUE(senders.get(bob.text).has_value());
    // The limit is inclusive: an entry whose expiry equals the given time is pruned.
    outbound.prune(senders, new_expiry);
    EXPECT_TRUE(outbound.expiries.empty());
    EXPECT_FALSE(senders.get(bob.text).has_value());
  });
}

TEST(PeerSessionManager, PeerTextIsCheckedBeforeAnySetup) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    // The standard alphabet spells the same key differently: not the canonical text.
    std::string noncanonical;
    // Not every key's text contains one of the two characters that differ between the alphabets,
    // so identities are tried in turn until one does.
    for (std::uint32_t n = 3; noncanonical.empty(); ++n) {
      auto& other = mesh.add(n);
      if (auto at = other.text.find_first_of("-_"); at != std::string::npos) {
        noncanonical = other.text;
        // '-' and '+' both stand for the value 62, '_' and '/' for 63, so a lenient decoder would
        // obtain the same key from either spelling. Accepting both would give one peer two names.
        noncanonical[at] = noncanonical[at] == '-' ? '+' : '/';
      }
    }
    // A key's text has 43 characters. The first two rows miss that length by one in each
    // direction; the others have the right length and fail on alphabet, on content or on being the
    // caller's own identity.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bob.text.substr(0, 42), "Invalid peer session identity"},
        {bob.text + "A", "Invalid peer session identity"},
        {noncanonical, "Invalid peer session identity"},
        {std::string(43, '!'), "Invalid peer session identity"},
        {alice.text, "Peer session cannot target the local identity"},
    };
    for (const auto& [peer, expected] : cases) {
      EXPECT_EQ(outcome(co_await ensure(mesh.transport(alice), alice.manager, peer)), expected) << peer;
    }
    // The refusals come before the transport is used, even for the well-formed local identity.
    EXPECT_TRUE(mesh.sent.empty());
  });
}

TEST(PeerSessionManager, FourRequestsThenTimeout) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    mesh.to_responder.drop = drops_everything;
    const Instant start = platform::runtime::now();
    auto result = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    EXPECT_EQ(outcome(result), "Peer session setup timed out");
    EXPECT_EQ(platform::runtime::now() - start, 10s);
    CO_ASSERT_EQ(mesh.sent.size(), 4u);
    // The waits double: 500 ms, 1 s, 2 s. After the fourth Request there is no fifth at 7.5 s; the
    // setup just waits for its limit of 10 s.
    const std::vector<platform::Duration> expected_at = {0ms, 500ms, 1500ms, 3500ms};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(mesh.sent[i].phase, 0u);
      EXPECT_EQ(mesh.sent[i].at - start, expected_at[i]);
    }
    EXPECT_FALSE(alice.manager->sender_expires_at(bob.text));
  });
}

TEST(PeerSessionManager, SlowSendsShiftTheRetransmissions) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    mesh.to_responder.drop = drops_everything;
    // The log is written before the send sleeps, so the times below are the starts of the sends.
    mesh.send.takes = 1s;
    const Instant start = platform::runtime::now();
    auto result = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    EXPECT_EQ(outcome(result), "Peer session setup timed out");
    // Each wait starts when the send has finished: 0, 1 + 0.5, 2.5 + 1, 4.5 + 2.
    std::vector<platform::Duration> at;
    for (const auto& s : mesh.sent) at.push_back(s.at - start);
    EXPECT_EQ(at, (std::vector<platform::Duration>{0ms, 1500ms, 3500ms, 6500ms}));
  });
}

TEST(PeerSessionManager, FailedRequestEndsTheSetupAtOnce) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    mesh.send.fails = PeerSessionError::transport("session circuit first hop is unavailable");
    const Instant start = platform::runtime::now();
    auto result = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    EXPECT_EQ(outcome(result), "Peer session transport failed: session circuit first hop is unavailable");
    // A transport error is final for this setup. It is not treated like a lost frame, which would
    // have been sent again after 500 ms.
    EXPECT_EQ(platform::runtime::now(), start);
    // The attempt is logged although it failed, because the transport logs first and fails
    // afterwards.
    EXPECT_EQ(mesh.sent.size(), 1u);
    // Nothing is left behind: the next call starts a new setup with a new request id.
    mesh.send.fails.reset();
    EXPECT_EQ(outcome(co_await ensure(mesh.transport(alice), alice.manager, bob.text)), "session");
  });
}

TEST(PeerSessionManager, LateChallengeIsUnexpectedAndLeavesTheConfirmationWaiting) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    // Replies take 0.7 s: the Request is sent again at 0.5 s, so two Challenges come back
    // (the same one: the request is still pending at the responder).
    mesh.to_initiator.delay = 700ms;
    const Instant start = platform::runtime::now();
    // Requests leave at 0 and 500 ms and their Challenges arrive at 700 and 1,200 ms. The first
    // one triggers the Establishment, whose Confirmation arrives at 1,400 ms, so the second
    // Challenge comes in while the setup is waiting for phase 3.
    auto result = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    EXPECT_EQ(outcome(result), "session");
    EXPECT_EQ(platform::runtime::now() - start, 1400ms);
    EXPECT_EQ(mesh.sent_of_phase(0), 2u);
    const auto challenges = mesh.handled_of_phase(1);
    CO_ASSERT_EQ(challenges.size(), 2u);
    // Deliveries are logged in order of arrival, so index 0 is the Challenge that moved the setup
    // on.
    EXPECT_FALSE(challenges[0].error);
    CO_ASSERT_TRUE(challenges[1].error);
    EXPECT_EQ(to_string(*challenges[1].error), "Peer session control has an unexpected phase or request");
  });
}

TEST(PeerSessionManager, DuplicatedFramesStillEstablishOneSession) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    // Copies multiply along the way: two Requests arrive and each can draw a reply that is doubled
    // again. The single Establishment arrives twice, but only one copy is answered, which gives
    // two Confirmations.
    mesh.to_responder.copies = 2;
    mesh.to_initiator.copies = 2;
    mesh.to_responder.delay = 10ms;
    mesh.to_initiator.delay = 10ms;
    auto result = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    EXPECT_EQ(outcome(result), "session");
    // Surplus copies may still be travelling when the setup ends; the counts below need them
    // delivered.
    co_await platform::runtime::sleep(1s);
    // The copy of the Establishment is refused by the responder's registry, the surplus
    // replies by the initiator.
    const auto establishments = mesh.handled_of_phase(2);
    CO_ASSERT_EQ(establishments.size(), 2u);
    // Exactly one of the two fails, without fixing which. Were both accepted, there would be four
    // Confirmations instead of two.
    EXPECT_NE(establishments[0].error.has_value(), establishments[1].error.has_value());
    const auto confirmations = mesh.handled_of_phase(3);
    CO_ASSERT_EQ(confirmations.size(), 2u);
    // The first Confirmation completes the setup, so its copy finds nothing waiting.
    EXPECT_FALSE(confirmations[0].error);
    EXPECT_TRUE(confirmations[1].error);
    // The refused copies leave the stored session alone.
    EXPECT_TRUE(alice.manager->is_current_sender(bob.text, *result));
  });
}

TEST(PeerSessionManager, WrongConfirmationIsAnAuthenticationFailure) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    // This sees every reply, so Challenges are let through unchanged. The changed Confirmation is
    // encoded anew and stays well formed, which makes the failure one of authentication and not of
    // decoding.
    mesh.to_initiator.alter = [](Frame& frame) {
      auto decoded = control::decode(frame);
      if (!decoded || decoded->body.index() != 3) return;
      auto confirmation = std::get<control::Confirmation>(decoded->body);
      confirmation.confirmation[0] ^= 1;
      frame = control::encode(decoded->request_id, confirmation);
    };
    auto result = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    EXPECT_EQ(outcome(result), "Session authentication failed");
    // The responder had accepted the Establishment, yet the initiator keeps no session without a
    // valid Confirmation.
    EXPECT_FALSE(alice.manager->sender_expires_at(bob.text));
  });
}

TEST(PeerSessionManager, CancelledLeaderCancelsItsFollowers) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    mesh.to_responder.drop = drops_everything;
    JoinHandle<SetupResult> leader = platform::runtime::spawn(ensure(mesh.transport(alice), alice.manager, bob.text));
    // Gives the leader time to register its setup, so that the callers spawned next join it
    // instead of starting their own.
    co_await platform::runtime::sleep(100ms);
    auto results = std::make_shared<std::vector<SetupResult>>();
    JoinSet<void> followers;
    for (int i = 0; i < 3; ++i)
      followers.spawn(ensure_into(mesh.transport(alice), alice.manager, bob.text, results));
    co_await platform::runtime::sleep(100ms);
    // At 200 ms the first retransmission, due at 500 ms, has not happened, which is why a single
    // Request is expected at the end.
    leader.abort();
    // Awaiting an aborted task gives an error in place of its SetupResult, so this failure belongs
    // to the task and not to the setup.
    EXPECT_FALSE((co_await leader).has_value());
    co_await settle(followers);
    CO_ASSERT_EQ(results->size(), 3u);
    // No follower takes over the setup when its leader goes; all of them have to call again.
    for (const auto& r : *results) EXPECT_EQ(outcome(r), "Peer session setup was cancelled");
    EXPECT_EQ(mesh.sent_of_phase(0), 1u);
  });
}

TEST(PeerSessionManager, InvalidateEndsTheSetupForEveryWaiter) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    // False means that there was neither a session nor a setup to end. It is still a success, not
    // an error.
    EXPECT_EQ(alice.manager->invalidate_sender(bob.text), false);
    mesh.to_initiator.delay = 5s;  // the Challenge comes after the setup is cancelled
    auto results = std::make_shared<std::vector<SetupResult>>();
    JoinSet<void> callers;
    for (int i = 0; i < 3; ++i)
      callers.spawn(ensure_into(mesh.transport(alice), alice.manager, bob.text, results));
    co_await platform::runtime::sleep(1s);
    // A setup in progress counts as well, so this is true although no session is stored yet.
    EXPECT_EQ(alice.manager->invalidate_sender(bob.text), true);
    co_await settle(callers);
    CO_ASSERT_EQ(results->size(), 3u);
    for (const auto& r : *results) EXPECT_EQ(outcome(r), "Peer session setup was cancelled");
    // The Requests left at 0 and 500 ms, so their Challenges arrive at 5 and 5.5 s. The clock
    // reaches 11 s here, past both.
    co_await platform::runtime::sleep(10s);
    // The Challenges that arrive afterwards find no setup.
    for (const auto& h : mesh.handled_of_phase(1)) {
      CO_ASSERT_TRUE(h.error);
      EXPECT_EQ(h.error->kind(), Kind::UnexpectedControl);
    }
    // A late Challenge must not bring the cancelled setup back to life.
    EXPECT_FALSE(alice.manager->sender_expires_at(bob.text));

    // With a session stored, invalidation drops it.
    mesh.to_initiator.delay = 0ms;
    auto made = co_await ensure(mesh.transport(alice), alice.manager, bob.text);
    CO_ASSERT_TRUE(made.has_value());
    EXPECT_EQ(alice.manager->invalidate_sender(bob.text), true);
    EXPECT_FALSE(alice.manager->is_current_sender(bob.text, *made));
  });
}

TEST(PeerSessionManager, FollowerAndFlightLimits) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    mesh.to_responder.drop = drops_everything;
    JoinSet<void> waiting;
    auto results = std::make_shared<std::vector<SetupResult>>();
    // One leader and as many followers as a setup admits, all for the same peer.
    for (std::size_t i = 0; i < 1 + MAX_FOLLOWERS; ++i) {
      waiting.spawn(ensure_into(mesh.transport(alice), alice.manager, bob.text, results));
    }
    // Spawned tasks need this one to yield before they run. Without the pause the extra caller
    // could get in ahead of them and take one of the places.
    co_await platform::runtime::sleep(10ms);
    // The answer comes at once, while the admitted callers go on waiting. Only one setup exists at
    // this point, so this is the follower limit, although the flight limit below reports the same
    // text.
    EXPECT_EQ(outcome(co_await ensure(mesh.transport(alice), alice.manager, bob.text)),
              "Peer session setup capacity is exhausted");

    // 32 setups in progress (this one and 31 more): a new peer is refused.
    for (std::uint32_t n = 3; n < 3 + 31; ++n) {
      waiting.spawn(ensure_into(mesh.transport(alice), alice.manager, mesh.add(n).text, results));
    }
    co_await platform::runtime::sleep(10ms);
    // A peer that has no setup to join, so the count of followers plays no part in this refusal.
    EXPECT_EQ(outcome(co_await ensure(mesh.transport(alice), alice.manager, mesh.add(100).text)),
              "Peer session setup capacity is exhausted");
    co_await settle(waiting);
    // The two refused callers ran outside the set and are not counted here.
    EXPECT_EQ(results->size(), 1 + MAX_FOLLOWERS + 31);
    // The refusals did not disturb anybody admitted before them: each one runs to the setup's own
    // time limit.
    for (const auto& r : *results) EXPECT_EQ(outcome(r), "Peer session setup timed out");
  });
}

TEST(PeerSessionManager, StoredSessionsAndSetupsShareThePeerLimit) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    // Setups without delay take no virtual time, so the first session has not expired when the
    // last is made and all 1,000 stay stored.
    for (std::uint32_t n = 2; n < 2 + 1'000; ++n) {
      auto made = co_await ensure(mesh.transport(alice), alice.manager, mesh.add(n).text);
      CO_ASSERT_TRUE(made.has_value());
    }
    mesh.to_responder.drop = drops_everything;
    JoinSet<void> waiting;
    auto results = std::make_shared<std::vector<SetupResult>>();
    // 1,000 sessions and 24 setups make 1,024 peers. The 24 stay below the 32 setups allowed at
    // once, so the refusal that follows can only come from the shared limit, and its text differs
    // from that of the setup limit.
    for (std::uint32_t n = 5'000; n < 5'000 + 24; ++n) {
      waiting.spawn(ensure_into(mesh.transport(alice), alice.manager, mesh.add(n).text, results));
    }
    co_await platform::runtime::sleep(10ms);
    EXPECT_EQ(outcome(co_await ensure(mesh.transport(alice), alice.manager, mesh.add(9'000).text)),
              "Peer session capacity is exhausted");
    // The waiting tasks point at the mesh, a local of this coroutine, so they have to finish
    // before it goes.
    co_await settle(waiting);
  });
}

TEST(PeerSessionManager, ResponderAnswersARepeatedRequestWithTheSameChallenge) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    PeerSessionMesh mesh;
    auto& alice = mesh.add(1);
    auto& bob = mesh.add(2);
    control::RequestId id{};
    id.fill(3);
    const Frame request = control::encode(id, control::Request{});
    // The sender's identity is an argument beside the frame, as the mesh does for delivered
    // frames; the frame itself carries no sender.
    const auto alice_key = alice.key.verifying_key().as_bytes();
    // Called directly so that the reply can be examined. The outer layer tells whether the frame
    // was accepted, the inner one whether there is something to send back.
    auto first = bob.manager->handle_control(alice_key, request);
    auto second = bob.manager->handle_control(alice_key, request);
    CO_ASSERT_TRUE(first && *first && second && *second);
    // Byte for byte the same, so a Request that was sent again does not invalidate a Challenge
    // already on its way to the initiator.
    EXPECT_EQ(**first, **second);
    // The responder refuses its own key as well, with the same text that ensure_sender uses on the
    // initiating side.
    auto own = bob.manager->handle_control(bob.key.verifying_key().as_bytes(), request);
    EXPECT_EQ(to_string(own.error()), "Peer session cannot target the local identity");
    // A Confirmation nobody waits for.
    auto stray = alice.manager->handle_control(bob.key.verifying_key().as_bytes(),
                                               control::encode(id, control::Confirmation{}));
    EXPECT_EQ(stray.error().kind(), Kind::UnexpectedControl);
    // Longer than MAX_FRAME_BYTES, so the size error reaches the caller unchanged through the
    // manager.
    auto garbage = bob.manager->handle_control(alice_key, Frame(5'000, 0));
    EXPECT_EQ(garbage.error().kind(), Kind::ControlTooLarge);
    co_return;
  });
}

}  // namespace
}  // namespace relay_lib::transport::peer_authentication
