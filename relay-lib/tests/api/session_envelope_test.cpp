#include "relay_lib/api/session_envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "relay_lib/schema/block_generated.h"
#include "relay_lib/schema/envelope_generated.h"

namespace relay_lib::api {
namespace session_envelope_test {

using test::Bytes;
using Kind = SessionEnvelopeError::Kind;
namespace wire = korvanemesh::wire;
namespace auth_wire = korvanemesh::session_authentication;

const crypto::SigningKey OWNER = test::key_from_byte(7);
const std::string OWNER_TEXT = test::key_text(OWNER);
const Bytes ROUTE_ENTRY = {0xA1, 0xA2, 0xA3};

Bytes session_block(const std::string& author = OWNER_TEXT, std::vector<Bytes> route = {ROUTE_ENTRY},
                    Bytes data = {1, 2, 3}) {
  return test::serialized(test::sample_block(author, std::move(route), std::move(data)));
}

std::vector<SessionProof> proofs(std::size_t count) {
  std::vector<SessionProof> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i].session_id.fill(static_cast<std::uint8_t>(i + 1));
    out[i].tag.fill(static_cast<std::uint8_t>(0x80 + i));
    out[i].sequence = 1000 + i;
  }
  return out;
}

// A session envelope written field by field, so that any rule can be broken.
struct RawSessionEnvelope {
  struct Proof {
    Bytes session_id;
    Bytes tag;
    std::uint64_t sequence = 0;
  };
  std::optional<std::string> pub_key = OWNER_TEXT;
  std::optional<Bytes> data = session_block();
  std::optional<std::string> target;
  std::optional<Bytes> circuit_hop = ROUTE_ENTRY;
  bool with_authentication = true;
  std::vector<Proof> proofs = {{Bytes(32, 1), Bytes(32, 0x81), 5}, {Bytes(32, 2), Bytes(32, 0x82), 6}};
  std::function<void(wire::EnvelopeBuilder&, flatbuffers::FlatBufferBuilder&)> legacy;

  Bytes encode() const {
    flatbuffers::FlatBufferBuilder fbb;
    flatbuffers::Offset<flatbuffers::String> key, to;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> block, hop, legacy_bytes;
    if (pub_key) key = fbb.CreateString(*pub_key);
    if (data) block = fbb.CreateVector(*data);
    if (target) to = fbb.CreateString(*target);
    if (circuit_hop) hop = fbb.CreateVector(*circuit_hop);
    if (legacy) {
      legacy_bytes = fbb.CreateVector(Bytes(64, 1));
      legacy_text_ = fbb.CreateString(OWNER_TEXT);
    }
    flatbuffers::Offset<wire::SessionEnvelopeAuthentication> authentication;
    if (with_authentication) {
      std::vector<flatbuffers::Offset<auth_wire::SessionRecordProof>> list;
      for (const Proof& proof : proofs) {
        auto id = fbb.CreateVector(proof.session_id);
        auto tag = fbb.CreateVector(proof.tag);
        list.push_back(auth_wire::CreateSessionRecordProof(fbb, id, proof.sequence, tag));
      }
      authentication = wire::CreateSessionEnvelopeAuthentication(fbb, 1, fbb.CreateVector(list));
    }
    wire::EnvelopeBuilder envelope(fbb);
    if (pub_key) envelope.add_pub_key(key);
    if (data) envelope.add_data(block);
    if (target) envelope.add_target(to);
    if (circuit_hop) envelope.add_circuit_hop(hop);
    if (with_authentication) envelope.add_session_authentication(authentication);
    if (legacy) {
      legacy_field_ = legacy_bytes;
      legacy(envelope, fbb);
    }
    fbb.Finish(envelope.Finish());
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }
  // The byte list and the text legacy writers may attach.
  mutable flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> legacy_field_;
  mutable flatbuffers::Offset<flatbuffers::String> legacy_text_;
};

// A block with route entries built by hand: `entries` tables, the first with `first` data.
Bytes block_with_routes(std::size_t entries) {
  block::Block block = test::sample_block(OWNER_TEXT, std::vector<Bytes>(entries, ROUTE_ENTRY));
  return test::serialized(block);
}

std::string first_standard_alphabet_owner_text(std::string& standard) {
  // Find a key whose text uses '-' or '_', so that the standard alphabet spells it differently.
  for (std::uint8_t fill = 1;; ++fill) {
    std::string text = test::key_text(test::key_from_byte(fill));
    if (text.find_first_of("-_") == std::string::npos) continue;
    standard = text;
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return text;
  }
}

TEST(SessionEnvelope, RoundTripsForTheFirstHop) {
  auto built = SessionEnvelope::for_first_hop(OWNER.verifying_key(), session_block(), proofs(3));
  ASSERT_TRUE(built.has_value()) << to_string(built.error());
  EXPECT_EQ(built->target, std::nullopt);
  EXPECT_EQ(built->circuit_hop, ROUTE_ENTRY);
  auto serialized = built->serialize();
  ASSERT_TRUE(serialized.has_value()) << to_string(serialized.error());
  const Bytes bytes(serialized->as_slice().begin(), serialized->as_slice().end());

  auto read = SessionEnvelopeRef::from_bytes(bytes);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  ASSERT_TRUE(read->has_value());
  const SessionEnvelopeRef& ref = **read;
  EXPECT_EQ(ref.owner_text(), OWNER_TEXT);
  EXPECT_EQ(ref.owner(), OWNER.verifying_key());
  EXPECT_EQ(Bytes(ref.block().begin(), ref.block().end()), session_block());
  EXPECT_EQ(Bytes(ref.block_payload().begin(), ref.block_payload().end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(ref.block_digest(), platform::blake3::hash(session_block()));
  EXPECT_EQ(ref.target(), std::nullopt);
  ASSERT_TRUE(ref.circuit_hop().has_value());
  EXPECT_TRUE(std::ranges::equal(*ref.circuit_hop(), ROUTE_ENTRY));
  // Read in place: the block lies inside the received (allocator-aligned) bytes.
  EXPECT_GE(ref.block().data(), bytes.data());
  EXPECT_LE(ref.block().data() + ref.block().size(), bytes.data() + bytes.size());

  auto iter = ref.proofs();
  EXPECT_EQ(iter.remaining(), 3u);
  EXPECT_EQ(iter.next_back()->value(), proofs(3)[2]);
  EXPECT_EQ(iter.next()->value(), proofs(3)[0]);
  EXPECT_EQ(iter.next()->value(), proofs(3)[1]);
  EXPECT_FALSE(iter.next().has_value());
  EXPECT_FALSE(iter.next_back().has_value());
  EXPECT_EQ(ref.endpoint_proof(), proofs(3)[2]);
  EXPECT_TRUE(ref.validate_recipient_stage(RelayStage{0}));
}

// Aligning the block costs padding that an ordinarily aligned writer does not spend. An
// envelope such a writer fits within the limit is written without the alignment instead of
// being refused, and reads back; smaller envelopes keep the block aligned.
TEST(SessionEnvelope, DropsTheBlockAlignmentOnlyAtTheLimit) {
  // With a 12-byte route entry the alignment padding lands where it costs the most.
  const Bytes hop(12, 0xA5);
  RawSessionEnvelope raw;  // an ordinarily aligned writer
  raw.circuit_hop = hop;
  raw.proofs.clear();
  for (const SessionProof& proof : proofs(13)) {
    raw.proofs.push_back({Bytes(proof.session_id.begin(), proof.session_id.end()),
                          Bytes(proof.tag.begin(), proof.tag.end()), proof.sequence});
  }
  auto raw_size = [&](std::size_t payload_len) {
    raw.data = session_block(OWNER_TEXT, {hop}, Bytes(payload_len, 5));
    return raw.encode().size();
  };
  // The largest block payload whose envelope that writer fits within the limit.
  std::size_t largest = 1'040'000;
  largest += MAX_SESSION_ENVELOPE_BYTES - raw_size(largest);  // within the writer's 4-byte padding
  while (raw_size(largest) > MAX_SESSION_ENVELOPE_BYTES) --largest;
  while (raw_size(largest + 1) <= MAX_SESSION_ENVELOPE_BYTES) ++largest;
  ASSERT_LE(raw_size(largest), MAX_SESSION_ENVELOPE_BYTES);
  ASSERT_GT(raw_size(largest + 1), MAX_SESSION_ENVELOPE_BYTES);

  // Wherever the padding would fall, each of them is written and reads back.
  for (std::size_t payload_len = largest - BLOCK_ALIGNMENT; payload_len <= largest; ++payload_len) {
    const Bytes block = session_block(OWNER_TEXT, {hop}, Bytes(payload_len, 5));
    auto envelope = SessionEnvelope::for_first_hop(OWNER.verifying_key(), block, proofs(13));
    ASSERT_TRUE(envelope.has_value()) << to_string(envelope.error());
    auto serialized = envelope->serialize();
    ASSERT_TRUE(serialized.has_value()) << payload_len << ": " << to_string(serialized.error());
    const Bytes bytes(serialized->as_slice().begin(), serialized->as_slice().end());
    EXPECT_LE(bytes.size(), MAX_SESSION_ENVELOPE_BYTES);
    auto read = SessionEnvelopeRef::from_bytes(bytes);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(Bytes((*read)->block().begin(), (*read)->block().end()), block);
    EXPECT_EQ((*read)->endpoint_proof(), proofs(13)[12]);
    EXPECT_TRUE(SessionEnvelopeRef::timestamp_from_bytes(bytes).has_value());
  }

  auto small = SessionEnvelope::for_first_hop(OWNER.verifying_key(), session_block(), proofs(13));
  ASSERT_TRUE(small.has_value());
  auto small_bytes = small->serialize();
  ASSERT_TRUE(small_bytes.has_value());
  const auto* root = flatbuffers::GetRoot<wire::Envelope>(small_bytes->as_slice().data());
  EXPECT_EQ((root->data()->data() - small_bytes->as_slice().data()) % BLOCK_ALIGNMENT, 0);
}

TEST(SessionEnvelope, ForFirstHopRefusals) {
  Bytes oversized = session_block(OWNER_TEXT, {ROUTE_ENTRY}, Bytes(MAX_SESSION_BLOCK_BYTES, 1));
  auto duplicated = proofs(3);
  duplicated[2].session_id = duplicated[0].session_id;
  struct Case {
    std::string name;
    Bytes block;
    std::vector<SessionProof> proofs;
    SessionEnvelopeError expected;
  };
  const std::vector<Case> cases = {
      {"empty block", {}, proofs(2), Kind::MissingBlock},
      {"block over the limit", oversized, proofs(2), SessionEnvelopeError::block_too_large(oversized.size())},
      {"garbage block", Bytes(40, 0xff), proofs(2), SessionEnvelopeError::malformed_block("")},
      {"two route entries: three tables", block_with_routes(2), proofs(2), SessionEnvelopeError::malformed_block("")},
      {"another author", session_block(test::key_text(test::key_from_byte(8))), proofs(2), Kind::OwnerMismatch},
      {"no route", session_block(OWNER_TEXT, {}), proofs(2), Kind::InvalidOriginalRoute},
      {"empty route entry", session_block(OWNER_TEXT, {Bytes{}}), proofs(2), Kind::EmptyOriginalRoute},
      {"one proof", session_block(), proofs(1), SessionEnvelopeError::invalid_proof_count(1)},
      {"fourteen proofs", session_block(), proofs(14), SessionEnvelopeError::invalid_proof_count(14)},
      {"duplicate session id", session_block(), duplicated, Kind::DuplicateSessionId},
  };
  for (const auto& c : cases) {
    auto built = SessionEnvelope::for_first_hop(OWNER.verifying_key(), c.block, c.proofs);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().kind(), c.expected.kind()) << c.name << ": " << to_string(built.error());
    EXPECT_EQ(built.error().value(), c.expected.value()) << c.name;
  }
  EXPECT_TRUE(SessionEnvelope::for_first_hop(OWNER.verifying_key(), session_block(), proofs(13)));
}

TEST(SessionEnvelope, SerializeRefusals) {
  SessionEnvelope base = *SessionEnvelope::for_first_hop(OWNER.verifying_key(), session_block(), proofs(2));
  struct Case {
    std::string name;
    std::function<void(SessionEnvelope&)> change;
    SessionEnvelopeError expected;
  };
  const std::vector<Case> cases = {
      {"target and hop", [](SessionEnvelope& e) { e.target = "recipient"; }, Kind::InvalidRecipientStage},
      {"neither", [](SessionEnvelope& e) { e.circuit_hop.reset(); }, Kind::InvalidRecipientStage},
      {"empty target",
       [](SessionEnvelope& e) {
         e.circuit_hop.reset();
         e.target = "";
       },
       Kind::InvalidRecipientStage},
      {"empty hop", [](SessionEnvelope& e) { e.circuit_hop = Bytes{}; }, Kind::InvalidRecipientStage},
      {"one proof", [](SessionEnvelope& e) { e.proofs.pop_back(); }, SessionEnvelopeError::invalid_proof_count(1)},
      {"over the wire limit",
       [](SessionEnvelope& e) {
         e.block.assign(MAX_SESSION_BLOCK_BYTES, 0);
         e.proofs = proofs(13);
       },
       SessionEnvelopeError::envelope_too_large(OWNER_TEXT.size() + MAX_SESSION_BLOCK_BYTES + 3 + 64 * 13)},
  };
  for (const auto& c : cases) {
    SessionEnvelope envelope = base;
    c.change(envelope);
    auto serialized = envelope.serialize();
    ASSERT_FALSE(serialized.has_value()) << c.name;
    EXPECT_EQ(serialized.error(), c.expected) << c.name << ": " << to_string(serialized.error());
  }
  SessionEnvelope addressed = base;
  addressed.circuit_hop.reset();
  addressed.target = "recipient";
  EXPECT_TRUE(addressed.serialize().has_value());

  // Fields that add up to exactly the limit pass the first size check; the framing then
  // takes the finished envelope over it, which the check after finishing refuses.
  SessionEnvelope framed_over = base;
  framed_over.block.assign(MAX_SESSION_ENVELOPE_BYTES - OWNER_TEXT.size() - ROUTE_ENTRY.size() - 64 * 2, 0);
  auto refused = framed_over.serialize();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::EnvelopeTooLarge);
  EXPECT_GT(refused.error().value(), MAX_SESSION_ENVELOPE_BYTES);
  EXPECT_EQ(refused.error().limit(), MAX_SESSION_ENVELOPE_BYTES);
}

TEST(SessionEnvelopeRef, RefusesEachBrokenRuleInCheckOrder) {
  std::string standard;
  const std::string dashed = first_standard_alphabet_owner_text(standard);
  Bytes too_large(MAX_SESSION_ENVELOPE_BYTES + 1, 0);
  auto with = [](const std::function<void(RawSessionEnvelope&)>& change) {
    RawSessionEnvelope raw;
    change(raw);
    return raw.encode();
  };
  auto legacy = [&](std::function<void(wire::EnvelopeBuilder&, RawSessionEnvelope&)> add) {
    return with([add](RawSessionEnvelope& r) {
      r.pub_key.reset();  // legacy fields are refused before the owner is looked at
      r.legacy = [add, &r](wire::EnvelopeBuilder& e, flatbuffers::FlatBufferBuilder&) { add(e, r); };
    });
  };
  struct Case {
    std::string name;
    Bytes bytes;
    SessionEnvelopeError expected;
  };
  const std::vector<Case> cases = {
      {"over the receive limit", too_large, SessionEnvelopeError::envelope_too_large(MAX_SESSION_ENVELOPE_BYTES + 1)},
      {"garbage", Bytes(20, 0xee), SessionEnvelopeError::malformed_envelope("")},
      {"fourteen proofs exceed the table limit",
       with([](RawSessionEnvelope& r) {
         r.proofs.clear();
         for (std::uint8_t i = 0; i < 14; ++i) r.proofs.push_back({Bytes(32, i), Bytes(32, 1), 0});
       }),
       SessionEnvelopeError::malformed_envelope("")},
      {"signature", legacy([](wire::EnvelopeBuilder& e, RawSessionEnvelope& r) { e.add_sig(r.legacy_field_); }),
       Kind::LegacyAuthenticationFields},
      {"ttl", legacy([](wire::EnvelopeBuilder& e, RawSessionEnvelope&) { e.add_ttl(30); }),
       Kind::LegacyAuthenticationFields},
      {"command", legacy([](wire::EnvelopeBuilder& e, RawSessionEnvelope&) { e.add_cmd(1); }),
       Kind::LegacyAuthenticationFields},
      {"command signature",
       legacy([](wire::EnvelopeBuilder& e, RawSessionEnvelope& r) { e.add_csig(r.legacy_field_); }),
       Kind::LegacyAuthenticationFields},
      {"circuit proof",
       legacy([](wire::EnvelopeBuilder& e, RawSessionEnvelope& r) { e.add_circuit_proof(r.legacy_field_); }),
       Kind::LegacyAuthenticationFields},
      {"command signer", legacy([](wire::EnvelopeBuilder& e, RawSessionEnvelope& r) { e.add_cpub(r.legacy_text_); }),
       Kind::LegacyAuthenticationFields},
      {"no owner", with([](RawSessionEnvelope& r) { r.pub_key.reset(); }), Kind::MissingOwner},
      {"empty owner", with([](RawSessionEnvelope& r) { r.pub_key = ""; }), Kind::MissingOwner},
      {"owner of 42 characters", with([](RawSessionEnvelope& r) { r.pub_key = OWNER_TEXT.substr(1); }),
       Kind::InvalidOwner},
      {"owner with padding", with([](RawSessionEnvelope& r) { r.pub_key = OWNER_TEXT + "="; }), Kind::InvalidOwner},
      {"owner in the standard alphabet",
       with([&](RawSessionEnvelope& r) {
         r.pub_key = standard;
         r.data = session_block(standard);
       }),
       Kind::InvalidOwner},
      {"owner that is no key", with([](RawSessionEnvelope& r) { r.pub_key = std::string(43, '!'); }),
       Kind::InvalidOwner},
      {"no block", with([](RawSessionEnvelope& r) { r.data.reset(); }), Kind::MissingBlock},
      {"empty block", with([](RawSessionEnvelope& r) { r.data = Bytes{}; }), Kind::MissingBlock},
      {"block over the limit", with([](RawSessionEnvelope& r) { r.data = Bytes(MAX_SESSION_BLOCK_BYTES + 1, 0); }),
       SessionEnvelopeError::block_too_large(MAX_SESSION_BLOCK_BYTES + 1)},
      {"garbage block", with([](RawSessionEnvelope& r) { r.data = Bytes(64, 0xff); }),
       SessionEnvelopeError::malformed_block("")},
      {"two route entries", with([](RawSessionEnvelope& r) { r.data = block_with_routes(2); }),
       SessionEnvelopeError::malformed_block("")},
      {"block author differs", with([&](RawSessionEnvelope& r) { r.data = session_block(dashed); }),
       Kind::OwnerMismatch},
      {"block without route", with([](RawSessionEnvelope& r) { r.data = session_block(OWNER_TEXT, {}); }),
       Kind::InvalidOriginalRoute},
      {"empty route entry", with([](RawSessionEnvelope& r) { r.data = session_block(OWNER_TEXT, {Bytes{}}); }),
       Kind::EmptyOriginalRoute},
      {"target and hop", with([](RawSessionEnvelope& r) { r.target = "recipient"; }), Kind::InvalidRecipientStage},
      {"neither", with([](RawSessionEnvelope& r) { r.circuit_hop.reset(); }), Kind::InvalidRecipientStage},
      {"empty target",
       with([](RawSessionEnvelope& r) {
         r.circuit_hop.reset();
         r.target = "";
       }),
       Kind::InvalidRecipientStage},
      {"empty hop", with([](RawSessionEnvelope& r) { r.circuit_hop = Bytes{}; }), Kind::InvalidRecipientStage},
      {"one proof", with([](RawSessionEnvelope& r) { r.proofs.pop_back(); }),
       SessionEnvelopeError::invalid_proof_count(1)},
      {"31-byte session id", with([](RawSessionEnvelope& r) { r.proofs[1].session_id.pop_back(); }),
       SessionEnvelopeError::invalid_session_id_length(31)},
      {"31-byte tag", with([](RawSessionEnvelope& r) { r.proofs[0].tag.pop_back(); }),
       SessionEnvelopeError::invalid_tag_length(31)},
      {"duplicate session id", with([](RawSessionEnvelope& r) { r.proofs[1].session_id = r.proofs[0].session_id; }),
       Kind::DuplicateSessionId},
  };
  for (const auto& c : cases) {
    auto read = SessionEnvelopeRef::from_bytes(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), c.expected.kind()) << c.name << ": " << to_string(read.error());
    EXPECT_EQ(read.error().value(), c.expected.value()) << c.name;
  }
  // Two and thirteen proofs (the envelope's verifier allows exactly 15 tables) read back.
  for (std::uint8_t count : {2, 13}) {
    RawSessionEnvelope raw;
    raw.proofs.clear();
    for (std::uint8_t i = 0; i < count; ++i) raw.proofs.push_back({Bytes(32, i), Bytes(32, 1), i});
    const Bytes bytes = raw.encode();
    auto read = SessionEnvelopeRef::from_bytes(bytes);
    ASSERT_TRUE(read.has_value()) << int(count) << ": " << to_string(read.error());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((**read).proofs().remaining(), count);
  }
  // The largest accepted size is not refused unread.
  Bytes at_limit(MAX_SESSION_ENVELOPE_BYTES, 0);
  EXPECT_EQ(SessionEnvelopeRef::from_bytes(at_limit).error().kind(), Kind::MalformedEnvelope);
  // A plain envelope is not a session envelope.
  auto plain = SessionEnvelopeRef::from_bytes(with([](RawSessionEnvelope& r) { r.with_authentication = false; }));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_value());
}

TEST(SessionEnvelopeRef, RecipientStages) {
  RawSessionEnvelope to_recipient;
  to_recipient.circuit_hop.reset();
  to_recipient.target = "recipient identity";
  RawSessionEnvelope other_hop;
  other_hop.circuit_hop = Bytes{0xB1};
  const Bytes addressed = to_recipient.encode(), first_hop = RawSessionEnvelope().encode(),
              relayed = other_hop.encode();
  auto ref = [](const Bytes& bytes) { return std::move(**SessionEnvelopeRef::from_bytes(bytes)); };
  struct Case {
    std::string name;
    const Bytes& envelope;
    RecipientStage stage;
    std::optional<Kind> expected;
  };
  const std::vector<Case> cases = {
      {"recipient, own identity", addressed, EndpointStage{"recipient identity"}, std::nullopt},
      {"recipient, another identity", addressed, EndpointStage{"recipient identit"}, Kind::InvalidRecipientStage},
      {"relay given a recipient envelope", addressed, RelayStage{1}, Kind::InvalidRecipientStage},
      {"recipient given a relay envelope", first_hop, EndpointStage{"recipient identity"}, Kind::InvalidRecipientStage},
      {"first hop", first_hop, RelayStage{0}, std::nullopt},
      {"first hop, other entry", relayed, RelayStage{0}, Kind::FirstHopMismatch},
      {"second hop, other entry", relayed, RelayStage{1}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = ref(c.envelope).validate_recipient_stage(c.stage);
    if (c.expected) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().kind(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(checked.has_value()) << c.name;
    }
  }
}

TEST(SessionEnvelopeRef, TimestampFromBytes) {
  auto with = [](const std::function<void(RawSessionEnvelope&)>& change) {
    RawSessionEnvelope raw;
    change(raw);
    return raw.encode();
  };
  auto timestamp = SessionEnvelopeRef::timestamp_from_bytes(RawSessionEnvelope().encode());
  ASSERT_TRUE(timestamp.has_value()) << to_string(timestamp.error());
  EXPECT_EQ(*timestamp, static_cast<std::uint64_t>(test::sample_block(OWNER_TEXT).timestamp));
  // No owner, route or proof checks.
  EXPECT_TRUE(SessionEnvelopeRef::timestamp_from_bytes(with([](RawSessionEnvelope& r) {
    r.pub_key.reset();
    r.proofs.clear();
    r.data = session_block(OWNER_TEXT, {});
  })));

  struct Case {
    std::string name;
    Bytes bytes;
    SessionEnvelopeError expected;
  };
  const std::vector<Case> cases = {
      {"over the receive limit", Bytes(MAX_SESSION_ENVELOPE_BYTES + 1, 0),
       SessionEnvelopeError::envelope_too_large(MAX_SESSION_ENVELOPE_BYTES + 1)},
      {"garbage", Bytes(9, 1), SessionEnvelopeError::malformed_envelope("")},
      {"plain envelope", with([](RawSessionEnvelope& r) { r.with_authentication = false; }),
       SessionEnvelopeError::malformed_envelope("session authentication is missing")},
      {"no block", with([](RawSessionEnvelope& r) { r.data.reset(); }), Kind::MissingBlock},
      {"block over the limit", with([](RawSessionEnvelope& r) { r.data = Bytes(MAX_SESSION_BLOCK_BYTES + 1, 0); }),
       SessionEnvelopeError::block_too_large(MAX_SESSION_BLOCK_BYTES + 1)},
      {"two route entries", with([](RawSessionEnvelope& r) { r.data = block_with_routes(2); }),
       SessionEnvelopeError::malformed_block("")},
  };
  for (const auto& c : cases) {
    auto read = SessionEnvelopeRef::timestamp_from_bytes(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), c.expected.kind()) << c.name;
    if (c.expected.kind() == Kind::MalformedEnvelope && !c.expected.text().empty()) {
      EXPECT_EQ(to_string(read.error()), "Malformed session envelope: session authentication is missing");
    }
  }
}

TEST(SessionEnvelopeError, TextsAndDebugForms) {
  using E = SessionEnvelopeError;
  const std::vector<std::tuple<E, std::string, std::string>> cases = {
      {E::envelope_too_large(1049089), "Session envelope exceeds the receive limit: 1049089 > 1049088",
       "EnvelopeTooLarge { actual: 1049089, limit: 1049088 }"},
      {E::malformed_envelope("x"), "Malformed session envelope: x", "MalformedEnvelope(\"x\")"},
      {Kind::MissingOwner, "Session envelope owner is missing", "MissingOwner"},
      {Kind::InvalidOwner, "Session envelope owner is invalid", "InvalidOwner"},
      {Kind::MissingBlock, "Session envelope block is missing", "MissingBlock"},
      {E::block_too_large(1048577), "Session envelope block exceeds the block limit: 1048577 > 1048576",
       "BlockTooLarge { actual: 1048577, limit: 1048576 }"},
      {E::malformed_block("y"), "Malformed session envelope block: y", "MalformedBlock(\"y\")"},
      {Kind::OwnerMismatch, "Session envelope owner does not match the block author", "OwnerMismatch"},
      {Kind::InvalidOriginalRoute, "Session envelope block must contain exactly one original route",
       "InvalidOriginalRoute"},
      {Kind::EmptyOriginalRoute, "Session envelope original route is empty", "EmptyOriginalRoute"},
      {E::invalid_proof_count(14), "Session envelope has an invalid proof count: 14", "InvalidProofCount(14)"},
      {E::invalid_session_id_length(31), "Session envelope proof has an invalid session ID length: 31",
       "InvalidSessionIdLength(31)"},
      {E::invalid_tag_length(33), "Session envelope proof has an invalid tag length: 33", "InvalidTagLength(33)"},
      {Kind::DuplicateSessionId, "Session envelope contains a duplicate session ID", "DuplicateSessionId"},
      {Kind::MissingEndpointProof, "Session envelope endpoint proof is missing", "MissingEndpointProof"},
      {Kind::LegacyAuthenticationFields, "Session envelope contains legacy authentication fields",
       "LegacyAuthenticationFields"},
      {Kind::InvalidRecipientStage, "Session envelope recipient fields are invalid for the recipient stage",
       "InvalidRecipientStage"},
      {Kind::FirstHopMismatch, "Session envelope first hop does not match the immutable block route",
       "FirstHopMismatch"},
      {Kind::SizeOverflow, "Session envelope size calculation overflowed", "SizeOverflow"},
  };
  for (const auto& [error, text, debug] : cases) {
    EXPECT_EQ(to_string(error), text);
    EXPECT_EQ(debug_string(error), debug);
  }
}

}  // namespace session_envelope_test
}  // namespace relay_lib::api
