#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay_lib/crypto/session/registry.hpp"
#include "session_support.hpp"

namespace relay_lib::crypto::session {
namespace {

using namespace std::chrono_literals;
using RegistryKind = SessionRegistryError::Kind;
using test::identity;

constexpr ReceiverSessionLimits PEER_LIMITS{1024, 4, 10s, 600s};

struct Fixture {
  platform::ManualClock clock;
  SigningKey local = identity(2);
  SessionBinding endpoint = test::binding(SessionRole::Endpoint, 0x55);
  std::unique_ptr<ReceiverSessionRegistry> registry;

  explicit Fixture(const ReceiverSessionLimits& limits = PEER_LIMITS) {
    clock.advance(1s);
    registry = std::move(*ReceiverSessionRegistry::create(local, limits, clock));
  }

  RequestKey request(const SigningKey& owner, std::uint8_t id, std::optional<std::uint8_t> scope = {}) const {
    RequestKey key{endpoint, std::nullopt, owner.verifying_key().as_bytes(), {}};
    key.request_id.fill(id);
    if (scope) key.scope.emplace().fill(*scope);
    return key;
  }

  std::expected<Challenge, SessionRegistryError> challenge(const SigningKey& owner, const RequestKey& key) {
    return registry->challenge_key(owner.verifying_key(), key);
  }

  // What the owner sends for this request's challenge.
  std::vector<std::uint8_t> establishment(const SigningKey& owner, const RequestKey& key) {
    auto challenge_bytes = challenge(owner, key);
    EXPECT_TRUE(challenge_bytes);
    auto pending = PendingSendSession::create(owner, local.verifying_key(), key.binding, *challenge_bytes, 590s, clock);
    return test::bytes_of(pending->establishment());
  }

  std::expected<AcceptedSession, SessionRegistryError> establish(
      const SigningKey& owner, const RequestKey& key, SessionAcceptPolicy policy = SessionAcceptPolicy::ReplaceEndpoint) {
    return registry->accept_with_policy(key, establishment(owner, key), policy);
  }
};

std::string text_of(const SessionRegistryError& error) { return to_string(error); }

TEST(ReceiverSessionRegistry, ValidatesLimits) {
  platform::ManualClock clock;
  clock.advance(1s);
  const ReceiverSessionLimits invalid[] = {
      {3, 4, 10s, 600s},
      {1024, 4, 0s, 600s},
      {1024, 4, 10s, 0s},
      {1024, 4, 10s, 9s},
      {1024, 4, 10s, platform::Duration::max()},
  };
  for (const auto& limits : invalid) {
    auto created = ReceiverSessionRegistry::create(identity(1), limits, clock);
    ASSERT_FALSE(created);
    EXPECT_EQ(text_of(created.error()), "Session registry limits are invalid");
  }
  EXPECT_TRUE(ReceiverSessionRegistry::create(identity(1), PEER_LIMITS, clock));
  EXPECT_TRUE(ReceiverSessionRegistry::create(identity(1), {4, 4, 10s, 10s}, clock));
}

TEST(ReceiverSessionRegistry, RepeatedRequestsShareTheirChallengeAndUnit) {
  Fixture f({8, 1, 10s, 600s});
  const SigningKey owner = identity(10);
  const RequestKey key = f.request(owner, 1);
  const Challenge first = *f.challenge(owner, key);
  EXPECT_EQ(*f.challenge(owner, key), first);
  EXPECT_EQ(text_of(f.challenge(owner, f.request(owner, 2)).error()), "Session owner is at capacity");

  ASSERT_TRUE(f.registry->accept_with_policy(key, [&] {
    auto pending = PendingSendSession::create(owner, f.local.verifying_key(), key.binding, first, 590s, f.clock);
    return test::bytes_of(pending->establishment());
  }(), SessionAcceptPolicy::ReplaceEndpoint));
  EXPECT_EQ(text_of(f.challenge(owner, key).error()), "Session establishment is already in progress or completed");
  EXPECT_EQ(f.registry->accept_with_policy(key, {}, SessionAcceptPolicy::Keep).error(), RegistryKind::AlreadyEstablished);
  EXPECT_EQ(f.challenge(owner, f.request(owner, 3)).error(), RegistryKind::OwnerCapacity);

  const SigningKey impostor = identity(11);
  auto mismatched = f.registry->challenge_key(impostor.verifying_key(), f.request(owner, 4));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(text_of(mismatched.error()), "Session identity, challenge, version or context does not match");
}

TEST(ReceiverSessionRegistry, CapacityIsFreedWhenChallengesExpire) {
  Fixture f;
  const SigningKey owner = identity(10);
  for (std::uint8_t id = 0; id < 4; ++id) ASSERT_TRUE(f.challenge(owner, f.request(owner, id)));
  EXPECT_EQ(f.challenge(owner, f.request(owner, 4)).error(), RegistryKind::OwnerCapacity);
  f.clock.advance(9s);
  EXPECT_EQ(f.challenge(owner, f.request(owner, 4)).error(), RegistryKind::OwnerCapacity);
  f.clock.advance(1s);
  EXPECT_TRUE(f.challenge(owner, f.request(owner, 4)));

  Fixture small({2, 2, 10s, 600s});
  ASSERT_TRUE(small.challenge(owner, small.request(owner, 0)));
  ASSERT_TRUE(small.challenge(owner, small.request(owner, 1)));
  const SigningKey other = identity(12);
  EXPECT_EQ(text_of(small.challenge(other, small.request(other, 0)).error()), "Session registry is at capacity");
}

TEST(ReceiverSessionRegistry, AcceptanceFailuresRemoveTheRequest) {
  Fixture f({8, 1, 10s, 600s});
  const SigningKey owner = identity(10);
  const RequestKey key = f.request(owner, 1);

  EXPECT_EQ(text_of(f.registry->accept_with_policy(key, {}, SessionAcceptPolicy::Keep).error()),
            "No matching pending session challenge exists");

  // A late establishment: the prune has removed the request, though the pending
  // session's own lifetime (600 s) has not run out.
  const auto late = f.establishment(owner, key);
  f.clock.advance(10s);
  EXPECT_EQ(f.registry->accept_with_policy(key, late, SessionAcceptPolicy::Keep).error(), RegistryKind::UnknownPending);

  // A refused establishment removes the request and frees its unit.
  const Challenge challenge = *f.challenge(owner, key);
  test::EstablishmentDraft forged(owner, f.local.verifying_key(), challenge, key.binding);
  forged.signer = identity(13);
  auto refused = f.registry->accept_with_policy(key, forged.build(), SessionAcceptPolicy::Keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RegistryKind::Authentication);
  EXPECT_EQ(text_of(refused.error()), "Session certificate signature is invalid");
  test::EstablishmentDraft genuine(owner, f.local.verifying_key(), challenge, key.binding);
  EXPECT_EQ(f.registry->accept_with_policy(key, genuine.build(), SessionAcceptPolicy::Keep).error(),
            RegistryKind::UnknownPending);
  const Challenge fresh = *f.challenge(owner, key);
  EXPECT_NE(fresh, challenge) << "the same request id starts over with a new challenge";
}

TEST(ReceiverSessionRegistry, RacingAcceptsEstablishOnce) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    const SigningKey owner = identity(10);
    const RequestKey key = f.request(owner, 1);
    const auto establishment = f.establishment(owner, key);
    std::atomic<int> successes{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        auto accepted = f.registry->accept_with_policy(key, establishment, SessionAcceptPolicy::ReplaceEndpoint);
        if (accepted) {
          ++successes;
        } else if (accepted.error() != RegistryKind::AlreadyEstablished &&
                   accepted.error() != RegistryKind::UnknownPending) {
          ++unexpected;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(successes.load(), 1);
    ASSERT_EQ(unexpected.load(), 0);
  }
}

TEST(ReceiverSessionRegistry, ReplaceEndpointRetiresEarlierSessions) {
  Fixture f;
  const SigningKey owner = identity(10);
  auto first = *f.establish(owner, f.request(owner, 1));
  const SessionId first_id = first.session->state().session_id();

  auto kept = *f.establish(owner, f.request(owner, 2), SessionAcceptPolicy::Keep);
  EXPECT_TRUE(f.registry->get(first_id)) << "Keep leaves earlier sessions alone";

  SigningKey other_owner = identity(11);
  auto unrelated = *f.establish(other_owner, f.request(other_owner, 1));
  std::optional<AcceptedSession> second;
  EXPECT_TRUE(test::retirement_wakes_waiter(*first.session,
                                            [&] { second = *f.establish(owner, f.request(owner, 3)); }));
  EXPECT_TRUE(kept.session->is_retired());
  EXPECT_FALSE(unrelated.session->is_retired()) << "another owner's session stays";
  EXPECT_EQ(text_of(f.registry->get(first_id).error()), "No active session exists");
  EXPECT_TRUE(f.registry->get(second->session->state().session_id()));

  auto record = first.session->authenticate({first_id, 0, {}}, SessionRecordContext::endpoint({}));
  EXPECT_EQ(record.error(), SessionAuthenticationError::Kind::Retired);
}

TEST(ReceiverSessionRegistry, SessionsExpireAtChallengeTimePlusLifetime) {
  Fixture f;
  const SigningKey owner = identity(10);
  const RequestKey key = f.request(owner, 1);
  const auto establishment = f.establishment(owner, key);  // challenge issued now
  f.clock.advance(5s);
  auto accepted = *f.registry->accept_with_policy(key, establishment, SessionAcceptPolicy::ReplaceEndpoint);
  const SessionId id = accepted.session->state().session_id();

  f.clock.advance(595s - 1ns);
  EXPECT_TRUE(f.registry->get(id));
  f.clock.advance(1ns);
  auto expired = f.registry->get(id);
  ASSERT_FALSE(expired);
  EXPECT_EQ(text_of(expired.error()), "Session has expired");
  EXPECT_FALSE(accepted.session->is_retired()) << "get does not prune";

  ASSERT_TRUE(f.challenge(owner, f.request(owner, 2)));  // prunes
  EXPECT_EQ(f.registry->get(id).error(), RegistryKind::UnknownSession);
  EXPECT_TRUE(accepted.session->is_retired());
}

TEST(ReceiverSessionRegistry, ScopesHoldOneUnitForBothSlots) {
  Fixture f({1, 1, 10s, 600s});
  const SigningKey owner = identity(10);
  const SigningKey other = identity(11);
  const RequestKey first = f.request(owner, 1, 7);
  const RequestKey second = f.request(owner, 2, 7);
  const auto stale = f.establishment(owner, first);
  // A newer request of the scope replaces the pending one without another unit.
  const auto second_establishment = f.establishment(owner, second);
  EXPECT_EQ(f.registry->accept_with_policy(first, stale, SessionAcceptPolicy::ReplaceScope).error(),
            RegistryKind::UnknownPending);
  auto active = *f.registry->accept_with_policy(second, second_establishment, SessionAcceptPolicy::ReplaceScope);

  // A further request of the scope fits beside the active one; accepting it replaces it.
  const RequestKey third = f.request(owner, 3, 7);
  auto replacement = *f.registry->accept_with_policy(third, f.establishment(owner, third),
                                                     SessionAcceptPolicy::ReplaceScope);
  EXPECT_TRUE(active.session->is_retired());
  EXPECT_EQ(f.registry->get(active.session->state().session_id()).error(), RegistryKind::UnknownSession);
  EXPECT_TRUE(f.registry->get(replacement.session->state().session_id()));

  // The scope still holds the only unit; it is released when its session expires.
  EXPECT_EQ(f.challenge(other, f.request(other, 1)).error(), RegistryKind::Capacity);
  f.clock.advance(600s);
  EXPECT_TRUE(f.challenge(other, f.request(other, 1)));
  EXPECT_TRUE(replacement.session->is_retired());
}

TEST(ReceiverSessionRegistry, RefusesDuplicateSessionIdsAndUnscopedScopeReplacement) {
  Fixture f;
  const SigningKey owner = identity(10);
  const RequestKey first = f.request(owner, 1);
  const RequestKey second = f.request(owner, 2);
  test::EstablishmentDraft a(owner, f.local.verifying_key(), *f.challenge(owner, first), f.endpoint);
  test::EstablishmentDraft b(owner, f.local.verifying_key(), *f.challenge(owner, second), f.endpoint);
  b.session_id = a.session_id;
  ASSERT_TRUE(f.registry->accept_with_policy(first, a.build(), SessionAcceptPolicy::Keep));
  auto duplicate = f.registry->accept_with_policy(second, b.build(), SessionAcceptPolicy::Keep);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(text_of(duplicate.error()), "Session identifier already exists");
  EXPECT_EQ(f.registry->accept_with_policy(second, b.build(), SessionAcceptPolicy::Keep).error(),
            RegistryKind::UnknownPending);

  const RequestKey unscoped = f.request(owner, 3);
  auto refused = f.registry->accept_with_policy(unscoped, f.establishment(owner, unscoped),
                                                SessionAcceptPolicy::ReplaceScope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Session registry state is unavailable");
  EXPECT_EQ(f.registry->accept_with_policy(unscoped, {}, SessionAcceptPolicy::Keep).error(),
            RegistryKind::UnknownPending)
      << "the refused request is removed, not left accepting";
}

}  // namespace
}  // namespace relay_lib::crypto::session
