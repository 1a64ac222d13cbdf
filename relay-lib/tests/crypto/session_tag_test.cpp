#include <gtest/gtest.h>

#include <set>

#include "relay_lib/crypto/session/session_state.hpp"
#include "session_support.hpp"
#include "vector_file.hpp"

namespace relay_lib::crypto::session {
namespace {

using AuthKind = SessionAuthenticationError::Kind;

SessionState state_with(SessionRole role, const Digest& cert_digest, const SessionId& id, const MacKey& key) {
  const SigningKey someone = test::identity(5);
  return SessionState(platform::Instant{}, id, someone.verifying_key(), someone.verifying_key(), cert_digest, key,
                      SessionBinding{role, {}});
}

TEST(SessionTag, MatchesIndependentHeadersAndTags) {
  for (const auto& v : crypto::test::read_vectors("session_tags.txt")) {
    const auto role = static_cast<SessionRole>(v.number("ROLE"));
    const auto kind = static_cast<TagKind>(v.number("KIND"));
    std::optional<SessionRecordContext> context;
    if (v.text("CONTEXT_TEXT") == "some") {
      context = SessionRecordContext::endpoint(v.array<32>("BLOCK_DIGEST"));
      if (v.has("RESERVED16")) context->reserved_u16 = static_cast<std::uint16_t>(v.number("RESERVED16"));
      if (v.has("RESERVED32")) context->reserved_u32 = static_cast<std::uint32_t>(v.number("RESERVED32"));
      if (v.has("HOP_DIGEST")) context->hop_digest = v.array<32>("HOP_DIGEST");
      if (v.has("HOP_INDEX")) context->hop_index = static_cast<std::uint16_t>(v.number("HOP_INDEX"));
    }
    const SessionRecordContext* context_ptr = context ? &*context : nullptr;
    EXPECT_EQ(tag_header(role, kind, v.array<32>("CERT_DIGEST"), v.array<32>("SESSION_ID"), v.number("SEQUENCE"),
                         context_ptr),
              v.array<160>("HEADER"));
    const SessionState state =
        state_with(role, v.array<32>("CERT_DIGEST"), v.array<32>("SESSION_ID"), MacKey(v.array<32>("MAC_KEY")));
    EXPECT_EQ(*state.tag(v.number("SEQUENCE"), context_ptr, kind), v.array<32>("TAG"));
    EXPECT_TRUE(state.verify_tag(v.array<32>("TAG"), v.number("SEQUENCE"), context_ptr, kind));
  }
}

TEST(SessionTag, ConfirmationHeaderLayout) {
  Digest cert{};
  cert.fill(0xcc);
  SessionId id{};
  id.fill(0x1d);
  const TagHeader header = tag_header(SessionRole::Hop, TagKind::ReceiverConfirmation, cert, id, 0, nullptr);
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header[1], 0);
  EXPECT_EQ(header[2], 1);
  EXPECT_EQ(header[3], 2);
  EXPECT_EQ(header[157], 1) << "hop index absent";
  for (std::size_t i : {68u, 71u, 80u, 120u, 156u, 158u, 159u}) EXPECT_EQ(header[i], 0) << i;
  for (std::size_t i = 80; i < 157; ++i) ASSERT_EQ(header[i], 0) << i;
}

TEST(SessionTag, EveryBoundFieldChangesTheTag) {
  MacKey key;
  key.expose_mut()[0] = 1;
  const Digest cert{};
  const SessionId id{};
  const SessionRecordContext hop = SessionRecordContext::hop(Digest{}, Digest{}, 0);
  auto tag_of = [&](SessionRole role, TagKind kind, const Digest& c, const SessionId& s, std::uint64_t sequence,
                    const SessionRecordContext* context) {
    return *state_with(role, c, s, key).tag(sequence, context, kind);
  };
  Digest other{};
  other[31] = 1;
  SessionRecordContext block = hop, hop_digest = hop, hop_index = hop, reserved16 = hop, reserved32 = hop;
  block.block_digest = other;
  hop_digest.hop_digest = other;
  hop_index.hop_index = 1;
  reserved16.reserved_u16 = 0;  // only the presence byte differs
  reserved32.reserved_u32 = 0;
  const std::vector<Tag> tags = {
      tag_of(SessionRole::Hop, TagKind::Record, cert, id, 0, &hop),
      tag_of(SessionRole::Hop, TagKind::OwnerConfirmation, cert, id, 0, &hop),
      tag_of(SessionRole::Endpoint, TagKind::OwnerConfirmation, cert, id, 0, &hop),
      tag_of(SessionRole::Hop, TagKind::Record, other, id, 0, &hop),
      tag_of(SessionRole::Hop, TagKind::Record, cert, other, 0, &hop),
      tag_of(SessionRole::Hop, TagKind::Record, cert, id, 1, &hop),
      tag_of(SessionRole::Hop, TagKind::Record, cert, id, 0, &block),
      tag_of(SessionRole::Hop, TagKind::Record, cert, id, 0, &hop_digest),
      tag_of(SessionRole::Hop, TagKind::Record, cert, id, 0, &hop_index),
      tag_of(SessionRole::Hop, TagKind::Record, cert, id, 0, &reserved16),
      tag_of(SessionRole::Hop, TagKind::Record, cert, id, 0, &reserved32),
  };
  EXPECT_EQ(std::set<Tag>(tags.begin(), tags.end()).size(), tags.size());
}

TEST(SessionTag, RecordContextMustFitTheRole) {
  MacKey key;
  const auto endpoint = state_with(SessionRole::Endpoint, {}, {}, key);
  const auto hop = state_with(SessionRole::Hop, {}, {}, key);
  SessionRecordContext with_index = SessionRecordContext::endpoint({});
  with_index.hop_index = 0;
  SessionRecordContext digest_only = SessionRecordContext::endpoint({});
  digest_only.hop_digest = Digest{};
  const SessionRecordContext plain = SessionRecordContext::endpoint({});
  const SessionRecordContext full = SessionRecordContext::hop({}, {}, 0);

  EXPECT_TRUE(endpoint.tag(0, &plain, TagKind::Record));
  EXPECT_TRUE(endpoint.tag(0, nullptr, TagKind::Record));
  EXPECT_EQ(endpoint.tag(0, &with_index, TagKind::Record).error(), AuthKind::BindingMismatch);
  EXPECT_TRUE(hop.tag(0, &full, TagKind::Record));
  EXPECT_EQ(hop.tag(0, &digest_only, TagKind::Record).error(), AuthKind::BindingMismatch);
  EXPECT_EQ(to_string(hop.tag(0, &plain, TagKind::Record).error()),
            "Session identity, challenge, version or context does not match");
  EXPECT_TRUE(hop.tag(0, nullptr, TagKind::OwnerConfirmation)) << "confirmations are not checked";

  const Tag tag = *hop.tag(3, &full, TagKind::Record);
  Tag wrong = tag;
  wrong[0] ^= 1;
  EXPECT_EQ(to_string(hop.verify_tag(wrong, 3, &full, TagKind::Record).error()), "Session authentication failed");
  EXPECT_EQ(hop.verify_tag(tag, 3, &plain, TagKind::Record).error(), AuthKind::BindingMismatch);
}

}  // namespace
}  // namespace relay_lib::crypto::session
