#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "session_support.hpp"

namespace relay_lib::crypto::session {
namespace session_record_test {

using namespace std::chrono_literals;
using AuthKind = SessionAuthenticationError::Kind;
using test::binding;
using test::identity;

constexpr platform::Duration LIFETIME = 600s;

// Both ends of one established session on a manual clock.
struct Established {
  platform::ManualClock clock;
  SigningKey owner = identity(1);
  SigningKey recipient = identity(2);
  std::shared_ptr<SendSession> send;
  std::shared_ptr<ReceiveSession> receive;
  std::vector<std::uint8_t> establishment;
  std::optional<PendingReceiveSession> pending;

  explicit Established(SessionRole role = SessionRole::Endpoint) {
    const SessionBinding session_binding = binding(role, 0x44);
    pending.emplace(*PendingReceiveSession::create(owner.verifying_key(), recipient.verifying_key(),
                                                   session_binding, LIFETIME, clock));
    auto pending_send = *PendingSendSession::create(owner, recipient.verifying_key(), session_binding,
                                                    pending->challenge(), LIFETIME, clock);
    establishment = test::bytes_of(pending_send.establishment());
    auto accepted = *pending->accept(recipient, establishment);
    receive = accepted.session;
    send = *std::move(pending_send).confirm(accepted.receiver_confirmation);
  }
};

Digest digest_of(std::uint8_t byte) {
  Digest d;
  d.fill(byte);
  return d;
}

TEST(SessionRecord, TravelsFromOwnerToRecipient) {
  for (SessionRole role : {SessionRole::Endpoint, SessionRole::Hop}) {
    Established s(role);
    const auto context = role == SessionRole::Endpoint
                             ? SessionRecordContext::endpoint(digest_of(1))
                             : SessionRecordContext::hop(digest_of(1), digest_of(2), 4);
    for (int i = 0; i < 3; ++i) {
      const std::vector<std::uint8_t> plaintext(100 + i, static_cast<std::uint8_t>(i));
      auto sealed = s.send->encrypt(plaintext);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->signer.sequence(), static_cast<std::uint64_t>(i));
      auto proof = sealed->signer.finish(context);
      ASSERT_TRUE(proof);
      auto record = s.receive->authenticate(*proof, context);
      ASSERT_TRUE(record) << to_string(record.error());
      auto opened = record->decrypt(sealed->payload);
      ASSERT_TRUE(opened);
      auto owned = std::move(*opened).into_owned(s.receive);
      ASSERT_TRUE(owned);
      EXPECT_EQ(*std::move(*owned).commit(), plaintext);
    }
  }
}

TEST(SessionRecord, AuthenticateChecksInOrder) {
  Established s;
  const auto context = SessionRecordContext::endpoint(digest_of(9));
  auto sealed = *s.send->encrypt({});
  const SessionProof proof = *sealed.signer.finish(context);
  auto first_delivery =
      std::move(*s.receive->authenticate(proof, context)->decrypt(sealed.payload)).into_owned(s.receive);
  ASSERT_TRUE(std::move(*first_delivery).commit());

  auto with = [&](auto edit) {
    SessionProof p = proof;
    edit(p);
    return p;
  };
  struct Case {
    const char* name;
    SessionProof proof;
    SessionRecordContext context;
    const char* error;
  };
  const auto other_block = SessionRecordContext::endpoint(digest_of(8));
  const auto hop_context = SessionRecordContext::hop(digest_of(9), digest_of(1), 0);
  const Case cases[] = {
      {"other session", with([](auto& p) { p.session_id[0] ^= 1; }), context,
       "Session identity, challenge, version or context does not match"},
      {"sequence past the last", with([](auto& p) { p.sequence = MAX_SEQUENCE + 1; }), context,
       "Session sequence is exhausted"},
      {"replayed", proof, context, "Session record is duplicate or stale"},
      {"other block", with([](auto& p) { p.sequence = 1; }), other_block, "Session authentication failed"},
      {"hop context on an endpoint session", with([](auto& p) { p.sequence = 1; }), hop_context,
       "Session identity, challenge, version or context does not match"},
      {"altered tag", with([](auto& p) { p.sequence = 1, p.tag[3] ^= 1; }), context, "Session authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = s.receive->authenticate(c.proof, c.context);
    ASSERT_FALSE(record);
    EXPECT_EQ(to_string(record.error()), c.error);
  }
  // The largest sequence number is still a valid one: it fails on the tag, not its value.
  EXPECT_EQ(s.receive->authenticate(with([](auto& p) { p.sequence = MAX_SEQUENCE; }), context).error(),
            AuthKind::AuthenticationFailed);
  s.clock.advance(LIFETIME);
  EXPECT_EQ(to_string(s.receive->authenticate(proof, context).error()), "Session has expired");
}

TEST(SessionRecord, DecryptBoundsAndCipherErrors) {
  Established s;
  const auto context = SessionRecordContext::endpoint(digest_of(3));
  auto sealed = *s.send->encrypt(platform::as_bytes("x"));
  auto record = *s.receive->authenticate(*sealed.signer.finish(context), context);

  std::vector<std::uint8_t> at_limit(MAX_SEALED_RECORD, 0);
  std::copy_n(sealed.payload.begin(), 32, at_limit.begin());  // the right sender key
  EXPECT_EQ(to_string(record.decrypt(at_limit).error()), "Encrypted payload authentication failed")
      << "524,348 bytes reach the cipher";
  at_limit.push_back(0);
  EXPECT_EQ(to_string(record.decrypt(at_limit).error()), "Encrypted payload exceeds the supported size");
  EXPECT_EQ(to_string(record.decrypt(platform::ByteView(sealed.payload).first(59)).error()),
            "Malformed encrypted payload");
  auto other_sender = sealed.payload;
  other_sender[0] ^= 1;
  EXPECT_EQ(to_string(record.decrypt(other_sender).error()), "Encrypted payload does not match the prepared sender");
  EXPECT_EQ(record.decrypt(sealed.payload)->plaintext(), std::vector<std::uint8_t>{'x'});
}

TEST(SessionRecord, OwnershipAndCommitRules) {
  Established s;
  const auto context = SessionRecordContext::endpoint(digest_of(3));
  auto deliver = [&](std::uint64_t sequence_wanted) {
    auto sealed = *s.send->encrypt({});
    EXPECT_EQ(sealed.signer.sequence(), sequence_wanted);
    return std::move(*s.receive->authenticate(*sealed.signer.finish(context), context)->decrypt(sealed.payload));
  };

  // A second session object with the same keys is not the session the record belongs to.
  auto twin = *s.pending->accept(s.recipient, s.establishment);
  ASSERT_TRUE(twin.session->state() == s.receive->state());
  auto refused = deliver(0).into_owned(twin.session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AuthKind::BindingMismatch);

  // Two deliveries of one record both pass authentication; only one commit succeeds.
  auto sealed = *s.send->encrypt({});
  const SessionProof proof = *sealed.signer.finish(context);
  auto first = std::move(*s.receive->authenticate(proof, context)->decrypt(sealed.payload)).into_owned(s.receive);
  auto second = std::move(*s.receive->authenticate(proof, context)->decrypt(sealed.payload)).into_owned(s.receive);
  EXPECT_TRUE(std::move(*first).commit());
  EXPECT_EQ(to_string(std::move(*second).commit().error()), "Session record is duplicate or stale");

  // A record authenticated before retirement fails at commit; waiters wake.
  auto pending_record = *deliver(2).into_owned(s.receive);
  EXPECT_TRUE(test::retirement_wakes_waiter(*s.receive, [&] { s.receive->retire(); }));
  EXPECT_EQ(to_string(std::move(pending_record).commit().error()), "Session has been retired");

  Established later;
  auto sealed_late = *later.send->encrypt({});
  auto late = *std::move(*later.receive->authenticate(*sealed_late.signer.finish(context), context)
                               ->decrypt(sealed_late.payload))
                   .into_owned(later.receive);
  later.clock.advance(LIFETIME);
  EXPECT_EQ(std::move(late).commit().error(), AuthKind::Expired);
}

TEST(SendSession, SequenceExpiryAndRecipientChecks) {
  Established s;
  EXPECT_TRUE(s.send->can_encrypt());
  EXPECT_TRUE(s.send->matches_recipient_identity(AsymCrypt::verifying_key_to_string(s.recipient.verifying_key())));
  EXPECT_FALSE(s.send->matches_recipient_identity(AsymCrypt::verifying_key_to_string(s.owner.verifying_key())));
  EXPECT_FALSE(
      s.send->matches_recipient_identity(AsymCrypt::verifying_key_to_string(s.recipient.verifying_key()) + "="));

  // A refused payload still spends its sequence number.
  const std::vector<std::uint8_t> too_large(MAX_COUNTER_PLAINTEXT + 1, 0);
  auto refused = s.send->encrypt(too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "Encrypted payload exceeds the supported size");
  EXPECT_EQ(s.send->encrypt({})->signer.sequence(), 1u);

  // One sequence number left, then none.
  const SendSession nearly_spent(PreparedEncryption::from_parts({}, AesKey{}, NonceMode::counter()),
                                 std::make_shared<const SessionState>(s.send->state()), s.clock, MAX_SEQUENCE);
  EXPECT_TRUE(nearly_spent.can_encrypt());
  EXPECT_EQ(nearly_spent.encrypt({})->signer.sequence(), MAX_SEQUENCE);
  EXPECT_FALSE(nearly_spent.can_encrypt());
  EXPECT_EQ(to_string(nearly_spent.encrypt({}).error()), "Session sequence is exhausted");

  s.clock.advance(LIFETIME - 1ns);
  EXPECT_TRUE(s.send->can_encrypt());
  s.clock.advance(1ns);
  EXPECT_FALSE(s.send->can_encrypt());
  EXPECT_EQ(s.send->encrypt({}).error(), AuthKind::Expired);
}

TEST(SendSession, ConcurrentSendersGetDistinctSequenceNumbers) {
  Established s;
  std::vector<std::vector<std::uint64_t>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) seen[t].push_back(s.send->encrypt({})->signer.sequence());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 1600u);
}

}  // namespace session_record_test
}  // namespace relay_lib::crypto::session
