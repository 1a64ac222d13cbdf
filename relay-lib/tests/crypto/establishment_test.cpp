/*
 * Runs the session handshake from both ends and checks what each end accepts, refuses and derives.
 * The recipient's pending session holds a challenge, the owner answers it with an establishment
 * record, accept turns that record into a session and a receiver confirmation, and confirm turns
 * the owner's pending side into a session. Vectors from an independent implementation pin the
 * derived identifiers and keys, while drafts with one edit each pin the error that each fault
 * gives. Apart from the vector test, the tests pass in their own clock, so deadlines are reached
 * without waiting.
 */
#include <gtest/gtest.h>

#include <functional>

#include "session_support.hpp"
#include "vector_file.hpp"

namespace relay_lib::crypto::session {
namespace establishment_test {

using namespace std::chrono_literals;
using test::binding;
using test::Bytes;
using test::EstablishmentDraft;
using test::identity;
using AuthKind = SessionAuthenticationError::Kind;

// The recipient's usual lifetime. Tests that need to tell the two deadlines apart give the owner a
// shorter one, such as 590 s or 10 s.
constexpr platform::Duration LIFETIME = 600s;

// Takes the recipient's path through each vector: accept the establishment, authenticate and open
// the first record, then derive the keys directly. A fault in the agreement or the derivation
// shows up as a mismatch with values this library did not compute.
TEST(SessionKeys, MatchIndependentDerivation) {
  for (const auto& v : crypto::test::read_vectors("session_establishments.txt")) {
    // The recipient side of the agreement, from the ephemeral public key in the record.
    const SigningKey recipient = SigningKey::from_bytes(v.array<32>("RECIPIENT_SEED"));
    const SigningKey owner = SigningKey::from_bytes(v.array<32>("OWNER_SEED"));
    const SessionBinding session_binding{static_cast<SessionRole>(v.number("ROLE")), v.array<32>("CONTEXT")};
    // The challenge must come from the vector, because the recorded establishment answers that one
    // and another challenge would be refused as a binding mismatch.
    auto pending = PendingReceiveSession::with_challenge(owner.verifying_key(), recipient.verifying_key(),
                                                         session_binding, v.array<32>("CHALLENGE"), LIFETIME);
    ASSERT_TRUE(pending);
    auto accepted = pending->accept(recipient, v.bytes("ESTABLISHMENT"));
    ASSERT_TRUE(accepted) << to_string(accepted.error());
    const SessionState& state = accepted->session->state();
    EXPECT_EQ(state.session_id(), v.array<32>("SESSION_ID"));
    EXPECT_EQ(state.certificate_digest(), v.array<32>("CERT_DIGEST"));
    // Keys are compared inside EXPECT_TRUE, so a failure prints the expression and not the key
    // bytes.
    EXPECT_TRUE(state.mac_key() == MacKey(v.array<32>("MAC_KEY")));
    EXPECT_EQ(accepted->receiver_confirmation, v.array<32>("RECEIVER_CONFIRMATION"));

    // The first record the independent owner sealed and tagged opens and commits.
    SessionRecordContext context = SessionRecordContext::endpoint(v.array<32>("RECORD_BLOCK_DIGEST"));
    // A hop record is bound to a hop digest and index on top of the block digest. The endpoint
    // context built above supplies the block digest for it.
    if (v.has("RECORD_HOP_DIGEST")) {
      context = SessionRecordContext::hop(context.block_digest, v.array<32>("RECORD_HOP_DIGEST"),
                                          static_cast<std::uint16_t>(v.number("RECORD_HOP_INDEX")));
    }
    const SessionProof proof{state.session_id(), v.number("SEQUENCE"), v.array<32>("RECORD_TAG")};
    // Decryption is reached only through the value that authenticate returns, so the record tag is
    // checked before the sealed bytes are opened.
    auto authenticated = accepted->session->authenticate(proof, context);
    ASSERT_TRUE(authenticated) << to_string(authenticated.error());
    auto decrypted = authenticated->decrypt(v.bytes("SEALED"));
    ASSERT_TRUE(decrypted) << to_string(decrypted.error());
    // The decrypted record is moved into an owned one tied to the session, and commit then
    // consumes that to hand out the plaintext. Each step uses up the value before it.
    auto owned = std::move(*decrypted).into_owned(accepted->session);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*std::move(*owned).commit(), v.bytes("PLAINTEXT"));

    // And derive_keys alone reproduces both keys from the agreement.
    const SharedSecret shared = primitives::x25519(
        AsymCrypt::ed_priv_to_x25519(recipient),
        std::span<const std::uint8_t, 32>(v.bytes("SEALED").data(), 32));  // the session's ephemeral key
    // The sealed payload begins with the 32-byte ephemeral public key, so the recipient's
    // converted secret gives the same shared secret as the owner had. The certificate digest is
    // the second input, which ties both keys to that certificate.
    auto keys = derive_keys(shared, state.certificate_digest());
    ASSERT_TRUE(keys);
    // The AES key is compared directly only here; the session path above shows it indirectly, by
    // opening the record.
    EXPECT_TRUE(keys->aes_key == AesKey(v.array<32>("AES_KEY")));
    EXPECT_TRUE(keys->mac_key == MacKey(v.array<32>("MAC_KEY")));
  }
}

// Fresh state for one test: two distinct identities and a manual clock that stands still until the
// test advances it.
struct Parties {
  platform::ManualClock clock;
  SigningKey owner = identity(1);
  SigningKey recipient = identity(2);
  SessionBinding session_binding = binding(SessionRole::Endpoint, 0x33);
};

// Runs the whole exchange once per role, with new parties each time so that nothing carries over
// from one role to the next.
TEST(Establishment, OwnerAndRecipientAgree) {
  for (SessionRole role : {SessionRole::Endpoint, SessionRole::Hop}) {
    Parties p;
    p.session_binding.role = role;
    auto pending_receive = PendingReceiveSession::create(p.owner.verifying_key(), p.recipient.verifying_key(),
                                                         p.session_binding, LIFETIME, p.clock);
    ASSERT_TRUE(pending_receive);
    // The owner must answer the challenge of this very pending receive session. Its 590 s lifetime
    // differs from the recipient's 600 s on purpose for the deadline checks at the end.
    auto pending_send = PendingSendSession::create(p.owner, p.recipient.verifying_key(), p.session_binding,
                                                   pending_receive->challenge(), 590s, p.clock);
    ASSERT_TRUE(pending_send);
    EXPECT_LE(pending_send->establishment().size(), MAX_ESTABLISHMENT_LEN);
    auto accepted = pending_receive->accept(p.recipient, pending_send->establishment());
    ASSERT_TRUE(accepted) << to_string(accepted.error());
    // Accepting the same establishment again gives the same state and confirmation.
    auto again = pending_receive->accept(p.recipient, pending_send->establishment());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->session->state() == accepted->session->state());
    EXPECT_EQ(again->receiver_confirmation, accepted->receiver_confirmation);

    // confirm consumes the pending send session, so everything needed from it, here the
    // establishment bytes, has to be read first.
    auto send = std::move(*pending_send).confirm(accepted->receiver_confirmation);
    ASSERT_TRUE(send) << to_string(send.error());
    EXPECT_EQ((*send)->state().session_id(), accepted->session->state().session_id());
    // Each side counts from its own lifetime: the owner's session ends at 590 s and the
    // recipient's at 600 s, though both describe the same session identifier.
    EXPECT_EQ((*send)->state().expires(), p.clock.now() + 590s);
    EXPECT_EQ(accepted->session->state().expires(), p.clock.now() + LIFETIME);
  }
}

// Both calls get the same owner, recipient, binding, lifetime and clock reading; the challenge is
// the only argument that differs. Identifier, MAC key and certificate digest must still all
// differ.
TEST(Establishment, TwoChallengesGiveUnrelatedSessions) {
  Parties p;
  auto first = PendingSendSession::create(p.owner, p.recipient.verifying_key(), p.session_binding,
                                          platform::random_array<32>(), LIFETIME, p.clock);
  auto second = PendingSendSession::create(p.owner, p.recipient.verifying_key(), p.session_binding,
                                           platform::random_array<32>(), LIFETIME, p.clock);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->state().session_id(), second->state().session_id());
  EXPECT_FALSE(first->state().mac_key() == second->state().mac_key());
  EXPECT_NE(first->state().certificate_digest(), second->state().certificate_digest());
}

TEST(Establishment, LifetimesAndLowOrderRecipients) {
  Parties p;
  const Challenge challenge{};
  const VerifyingKey recipient = p.recipient.verifying_key();
  // Zero and one tick below zero break the rule that a lifetime is positive. The maximum is
  // positive, but adding it to the current time overflows, and that must be reported as an invalid
  // lifetime and not wrap to a deadline in the past.
  for (platform::Duration bad : {platform::Duration(0), platform::Duration(-1), platform::Duration::max()}) {
    p.clock.advance(1s);  // now > 0, so Duration::max() overflows
    EXPECT_EQ(PendingSendSession::create(p.owner, recipient, p.session_binding, challenge, bad, p.clock).error(),
              AuthKind::InvalidLifetime);
    auto receive = PendingReceiveSession::create(p.owner.verifying_key(), recipient, p.session_binding, bad, p.clock);
    ASSERT_FALSE(receive);
    EXPECT_EQ(to_string(receive.error()), "Session lifetime is invalid");
  }
  // One nanosecond is accepted on both sides, so the lower bound is strictly above zero with no
  // larger minimum.
  EXPECT_TRUE(PendingSendSession::create(p.owner, recipient, p.session_binding, challenge, 1ns, p.clock));
  EXPECT_TRUE(PendingReceiveSession::create(p.owner.verifying_key(), recipient, p.session_binding, 1ns, p.clock));

  std::array<std::uint8_t, 32> neutral{};
  // Little-endian y = 1 encodes the neutral element. It is a valid curve point, so the key itself
  // parses, but a key agreement with it gives the same result for every secret.
  neutral[0] = 1;
  auto low_order = PendingSendSession::create(p.owner, *VerifyingKey::from_bytes(neutral), p.session_binding,
                                              challenge, LIFETIME, p.clock);
  ASSERT_FALSE(low_order);
  // The refusal comes from the cipher layer, so the session error has kind Cipher and shows the
  // carried error's text.
  EXPECT_EQ(low_order.error().kind(), AuthKind::Cipher);
  EXPECT_EQ(to_string(low_order.error()), "Encryption key exchange is noncontributory");
}

TEST(Establishment, ConfirmChecksExpiryAndTheKindOfConfirmation) {
  Parties p;
  auto receive = *PendingReceiveSession::create(p.owner.verifying_key(), p.recipient.verifying_key(),
                                                p.session_binding, LIFETIME, p.clock);
  // Builds a new pending send session on each call, since confirm uses one up. All of them answer
  // the same challenge, and the one pending receive session accepts each in turn.
  auto make_send = [&] {
    return *PendingSendSession::create(p.owner, p.recipient.verifying_key(), p.session_binding, receive.challenge(),
                                       10s, p.clock);
  };
  {
    auto send = make_send();
    auto accepted = *receive.accept(p.recipient, send.establishment());
    // The owner confirmation differs from the receiver confirmation only in its kind byte.
    const Tag owner_confirmation = *send.state().tag(0, nullptr, TagKind::OwnerConfirmation);
    // The tag is a genuine one under this session's own MAC key. It is refused because confirm
    // computes the expected tag for the receiver's kind, so an owner's confirmation cannot be sent
    // back to the owner as the receiver's answer.
    auto refused = std::move(send).confirm(owner_confirmation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "Session authentication failed");
  }
  auto send = make_send();
  auto accepted = *receive.accept(p.recipient, send.establishment());
  // Exactly the owner's 10 s lifetime, so the time now equals the deadline. The confirmation
  // itself is right, which leaves expiry as the cause and shows that the deadline instant already
  // counts as expired.
  p.clock.advance(10s);
  auto late = std::move(send).confirm(accepted.receiver_confirmation);
  ASSERT_FALSE(late);
  EXPECT_EQ(to_string(late.error()), "Session has expired");
}

// A clock that moves on by a fixed step every time it is read.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(platform::Duration step) : step_(step) {}
  // The first reading is zero and reading n is n - 1 steps: with a step of 600 s the readings are
  // 0 s, 600 s and 1,200 s.
  platform::Instant now() const override { return platform::Instant(step_ * reads_++); }
  platform::SystemTime system_now() const override { return {}; }

 private:
  platform::Duration step_;
  // Mutable because now() is const in the interface, yet each reading has to advance the count.
  mutable std::int64_t reads_ = 0;
};

// Each case edits one thing in an otherwise valid record and expects the error of the first check
// that notices it. A check that moves or goes missing changes the reported text.
TEST(Establishment, AcceptChecksInOrder) {
  Parties p;
  const VerifyingKey owner = p.owner.verifying_key();
  const VerifyingKey recipient = p.recipient.verifying_key();
  const Challenge challenge = platform::random_array<32>();
  const SigningKey stranger = identity(9);

  using Edit = std::function<void(EstablishmentDraft&)>;
  struct Case {
    const char* name;
    // Runs on a fresh valid draft before it is built. Edits that measure the draft first set the
    // padding to what is left: a draft of 500 bytes would get 1,548 to reach 2,048.
    Edit edit;
    const char* error;  // nullptr: accepted
  };
  // Dereferences the field, so it must still be set. Cutting the owner key to 31 bytes counts as a
  // mismatch, since it is compared with the expected key, while a 31-byte ephemeral key or session
  // id is malformed.
  auto resize = [](std::optional<Bytes>& field, std::size_t size) { field->resize(size); };
  const Case cases[] = {
      {"valid", [](auto&) {}, nullptr},
      {"padded to 2,048 bytes", [](auto& d) { d.establishment_padding = MAX_ESTABLISHMENT_LEN - d.build().size(); },
       nullptr},
      {"2,049 bytes", [](auto& d) { d.establishment_padding = MAX_ESTABLISHMENT_LEN + 1 - d.build().size(); },
       "Session establishment exceeds its size limit"},
      {"signature missing", [](auto& d) { d.omit_signature = true; }, "Malformed session establishment"},
      {"certificate padded to 1,024 bytes",
       [](auto& d) { d.certificate_padding = MAX_CERTIFICATE_LEN - d.certificate().size(); }, nullptr},
      {"certificate of 1,025 bytes",
       [](auto& d) { d.certificate_padding = MAX_CERTIFICATE_LEN + 1 - d.certificate().size(); },
       "Session establishment exceeds its size limit"},
      {"network version missing", [](auto& d) { d.network_version.reset(); }, "Malformed session establishment"},
      {"context missing", [](auto& d) { d.context.reset(); }, "Malformed session establishment"},
      {"version 7, one-byte network version", [](auto& d) { d.version = 7, d.network_version = Bytes{4}; }, nullptr},
      {"other role", [](auto& d) { d.role = 1; }, "Session identity, challenge, version or context does not match"},
      {"owner of 31 bytes", [&](auto& d) { resize(d.owner, 31); },
       "Session identity, challenge, version or context does not match"},
      {"other owner", [&](auto& d) { d.owner = test::bytes_of(stranger.verifying_key().as_bytes()); },
       "Session identity, challenge, version or context does not match"},
      {"other recipient", [&](auto& d) { d.recipient = test::bytes_of(stranger.verifying_key().as_bytes()); },
       "Session identity, challenge, version or context does not match"},
      {"other challenge", [](auto& d) { (*d.challenge)[0] ^= 1; },
       "Session identity, challenge, version or context does not match"},
      {"other context", [](auto& d) { (*d.context)[31] ^= 1; },
       "Session identity, challenge, version or context does not match"},
      {"ephemeral of 31 bytes", [&](auto& d) { resize(d.ephemeral, 31); }, "Malformed session establishment"},
      {"session id of 31 bytes", [&](auto& d) { resize(d.session_id, 31); }, "Malformed session establishment"},
      {"signature of 63 bytes", [](auto& d) { d.signature = Bytes(63, 1); }, "Malformed session establishment"},
      {"confirmation of 31 bytes", [](auto& d) { d.owner_confirmation = Bytes(31, 1); },
       "Malformed session establishment"},
      {"signed by a stranger", [&](auto& d) { d.signer = stranger; }, "Session certificate signature is invalid"},
      {"low-order ephemeral key", [](auto& d) { d.ephemeral = Bytes(32, 0); },
       "Encryption key exchange is noncontributory"},
      {"wrong owner confirmation", [](auto& d) { d.owner_confirmation = Bytes(32, 7); },
       "Session authentication failed"},
  };
  // One pending session serves every case, so a refused record must leave it able to accept a
  // later valid one.
  auto pending = *PendingReceiveSession::with_challenge(owner, recipient, p.session_binding, challenge, LIFETIME,
                                                        p.clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that edits do not add up.
    EstablishmentDraft draft(p.owner, recipient, challenge, p.session_binding);
    c.edit(draft);
    auto accepted = pending.accept(p.recipient, draft.build());
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(accepted) << to_string(accepted.error());
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(to_string(accepted.error()), c.error);
    }
  }

  const Bytes valid = EstablishmentDraft(p.owner, recipient, challenge, p.session_binding).build();
  // The record is valid and meant for the expected recipient, but the key passed to accept is not
  // that recipient's. accept must compare its own key argument as well as the record's fields.
  EXPECT_EQ(pending.accept(stranger, valid).error(), AuthKind::BindingMismatch) << "accepted by another identity";
  EXPECT_EQ(pending.accept(p.recipient, Bytes(100, 0xff)).error(), AuthKind::MalformedEstablishment);
  // One spare byte in front shifts the record to an odd offset, so parsing must not rely on the
  // alignment of its input.
  Bytes unaligned(valid.size() + 1);
  std::copy(valid.begin(), valid.end(), unaligned.begin() + 1);
  EXPECT_TRUE(pending.accept(p.recipient, platform::ByteView(unaligned).subspan(1)));

  // The clock has stood still through all the cases, so this lands exactly on the deadline. A
  // record that was accepted before is now refused.
  p.clock.advance(LIFETIME);
  EXPECT_EQ(to_string(pending.accept(p.recipient, valid).error()), "Session has expired");

  // The deadline is checked again after the work: the second reading of this clock is
  // already past it.
  SteppingClock stepping(LIFETIME);
  // If creation takes the 0 s reading, the deadline is 600 s plus 1 ns. The next reading, 600 s,
  // is still inside it by that nanosecond, and the one after, 1,200 s, is past it. Without the
  // extra nanosecond the first check would already fail and the later one would go untested.
  auto racing = *PendingReceiveSession::with_challenge(owner, recipient, p.session_binding, challenge, LIFETIME + 1ns,
                                                       stepping);
  EXPECT_EQ(racing.accept(p.recipient, valid).error(), AuthKind::Expired);
}

}  // namespace establishment_test
}  // namespace relay_lib::crypto::session
