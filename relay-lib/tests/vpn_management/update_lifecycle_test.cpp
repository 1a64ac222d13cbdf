/*
 * Tests the encoder and decoder for update lifecycle records, which are FlatBuffers with the
 * identifier KMVU. Valid records of each kind must survive a round trip. For the refusals, the
 * raw_ helpers write buffers directly with the generated builders, because the encoder would not
 * produce such records, and a table pairs each buffer with its error. The encoder is then given
 * matching bad values, and the last test ties a health receipt to the host's key.
 */
#include "relay_lib/vpn_management/update_lifecycle.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "management_fixtures.hpp"
#include "relay_lib/schema/vpn_update_state_generated.h"

namespace relay_lib::vpn_management {
namespace {

using namespace testing;
using Kind = ManagementErrorKind;
using Builder = flatbuffers::FlatBufferBuilder;
using Table = flatbuffers::Offset<void>;
namespace fu = korvanemesh::vpn_update_state;

// A record with any tag and any payload table (none when `payload` is empty).
std::vector<std::uint8_t> raw_lifecycle(std::uint8_t tag, const std::function<Table(Builder&)>& payload) {
  // The payload is built before the record because FlatBuffers does not allow one table to be
  // started while another is open.
  Builder b;
  const Table table = payload ? payload(b) : Table();
  fu::UpdateLifecycleRecordBuilder record(b);
  // The cast lets a test write tags that the schema does not define, such as 7.
  record.add_payload_type(static_cast<fu::LifecyclePayload>(tag));
  if (payload) record.add_payload(table);
  b.Finish(record.Finish(), "KMVU");
  // Copies the bytes out, since the builder owns its buffer and frees it on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The defaults form a valid status with state 0, so a test case sets just the fields that break
// one rule.
struct RawStatus {
  std::uint8_t state = 0;
  // Holding a length instead of the bytes lets a case ask for a challenge of 31 bytes as well as
  // one of the proper 32.
  std::optional<std::size_t> challenge{};  // length
  std::uint32_t seconds = 0;
  bool transfer_id = false;
  bool health_nonce = false;
  std::uint8_t rejection = 0;

  std::vector<std::uint8_t> record() const {
    return raw_lifecycle(2, [this](Builder& b) {
      // An offset of 0 leaves the field out of the table, so a missing challenge differs from an
      // empty one. The vectors are created before CreateRootStatus opens its table, as FlatBuffers
      // requires.
      const auto c = challenge ? b.CreateVector(bytes(*challenge, 1)) : 0;
      const auto t = transfer_id ? b.CreateVector(bytes(32, 2)) : 0;
      const auto h = health_nonce ? b.CreateVector(bytes(32, 3)) : 0;
      return fu::CreateRootStatus(b, 9, state, c, seconds, t, h, rejection).Union();
    });
  }
};

// Only the state and the length of one digest vary. All else is well formed, so a refusal can be
// traced to one of these two.
std::vector<std::uint8_t> raw_journal(std::uint8_t state, std::size_t digest_length = 32) {
  return raw_lifecycle(1, [=](Builder& b) {
    auto list = [&](std::size_t n) { return b.CreateVector(bytes(n, 4)); };
    const auto digest = list(digest_length);
    const auto a = list(32), c = list(32), d = list(32), e = list(32);
    const auto v1 = fu::CreateUpdateReleaseVersion(b, 1, 0, 0);
    const auto v2 = fu::CreateUpdateReleaseVersion(b, 1, 1, 0);
    const auto v3 = fu::CreateUpdateReleaseVersion(b, 1, 0, 0);
    return fu::CreateRootJournal(b, 5, state, digest, a, c, d, e, v1, v2, v3, true).Union();
  });
}

// Takes plain numbers for the platform and the management version, so values outside the enum can
// be written.
std::vector<std::uint8_t> raw_probe(std::uint8_t platform, std::uint16_t management_version,
                                    std::array<std::uint32_t, 3> version = {2, 3, 4}) {
  return raw_lifecycle(5, [=](Builder& b) {
    const auto v = fu::CreateUpdateReleaseVersion(b, version[0], version[1], version[2]);
    return fu::CreateExecutableProbe(b, v, platform, management_version).Union();
  });
}

// Builds a signed receipt around any body. Without a signature argument the signer signs the
// body's BLAKE3 hash; with one, that signature is used unchanged, which allows an old signature to
// be paired with a changed body.
std::vector<std::uint8_t> raw_receipt(const std::vector<std::uint8_t>& body, const crypto::SigningKey& signer,
                                      const std::optional<crypto::Signature>& signature = std::nullopt) {
  const crypto::Signature signed_over = signature ? *signature : signer.sign(platform::blake3::hash(body));
  const auto& key = signer.verifying_key().as_bytes();
  return raw_lifecycle(4, [&](Builder& b) {
    // The compiler may evaluate these arguments in any order. That is harmless: all three vectors
    // are complete before the table starts, and each is found through its own offset.
    return fu::CreateSignedHostHealthReceipt(b, b.CreateVector(body), b.CreateVector(key.data(), key.size()),
                                             b.CreateVector(signed_over.data(), signed_over.size()))
        .Union();
  });
}

class UpdateLifecycleTest : public ::testing::Test {
 protected:
  // A valid receipt signed by the host key, used as the starting point for the cases that alter
  // it.
  SignedHostHealthReceipt receipt() const {
    return *sign_health_receipt(bytes32(0x61), parties.host_identity(), bytes32(0x62), bytes32(0x63), {2, 0, 1},
                                parties.host);
  }
  Parties parties;
};

TEST_F(UpdateLifecycleTest, EveryCaseRoundTrips) {
  // Includes the edges of the rules: journal states 1 and 6, status states 0 and 6, records left
  // at their defaults, and a status 3 with the transfer id and health nonce it requires.
  const std::vector<UpdateLifecycleRecord> records = {
      RootJournal{bytes32(1), bytes32(2), bytes32(3), bytes32(4), bytes32(5), 77, {1, 0, 0}, {1, 1, 0}, {0, 9, 0}, 6, true},
      RootJournal{.state = 1},
      RootStatus{},
      RootStatus{.generation = 3, .challenge_remaining_seconds = 45, .challenge = bytes32(7), .transfer_id = bytes32(8),
                 .health_nonce = bytes32(9), .state = 3, .rejection = ManagementRejection::Cancelled},
      RootStatus{.state = 6, .rejection = ManagementRejection::UnauthorizedTransport},
      ChallengeRequest{},
      ApplyRequest{parties.signed_manifest()},
      receipt(),
      ExecutableProbe{{4, 5, 6}, Platform::X86_64, 1},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto encoded = encode_lifecycle_record(records[i]);
    // The text after << is evaluated only when the assertion fails, so error() is not read from a
    // successful result.
    ASSERT_TRUE(encoded.has_value()) << i << ": " << to_string(encoded.error());
    // A FlatBuffer starts with a four-byte root offset, and the file identifier follows in bytes 4
    // to 7.
    EXPECT_EQ(platform::as_text(platform::ByteView(*encoded).subspan(4, 4)), "KMVU");
    const auto decoded = decode_lifecycle_record(*encoded);
    ASSERT_TRUE(decoded.has_value()) << i << ": " << to_string(decoded.error());
    EXPECT_EQ(*decoded, records[i]) << i;
  }
}

TEST_F(UpdateLifecycleTest, DecoderRulesHaveTheirErrors) {
  const SignedHostHealthReceipt signed_receipt = receipt();
  std::vector<std::uint8_t> tampered_body = signed_receipt.body;
  // One flipped bit means the original signature no longer covers the body.
  tampered_body.back() ^= 1;
  // Another valid key signs the same body: the signature checks, the signer is wrong.
  const auto foreign_receipt = raw_receipt(signed_receipt.body, parties.stranger);
  // A properly signed request of the wrong kind: a message where an apply record needs a manifest.
  // It shows that a good signature alone is not enough.
  const auto message = *codec::encode_signed_request(parties.message(InfoRequest{}), parties.admin_transport);
  auto apply = [](const std::vector<std::uint8_t>& manifest) {
    return raw_lifecycle(3, [&](Builder& b) { return fu::CreateApplyRequest(b, b.CreateVector(manifest)).Union(); });
  };
  // Starts from a small valid record, whose content is read through offsets from the front, so
  // bytes added at the end do not disturb it. At 4,096 bytes it is still accepted.
  std::vector<std::uint8_t> exactly_4096 = raw_lifecycle(6, [](Builder& b) { return fu::CreateChallengeRequest(b).Union(); });
  exactly_4096.resize(4'096, 0);  // trailing filler
  std::vector<std::uint8_t> wrong_identifier = exactly_4096;
  // Overwrites only the identifier, leaving the rest of the accepted record as it was.
  std::copy_n("KMVM", 4, wrong_identifier.begin() + 4);
  // These bytes would also fail the identifier check. Expecting Oversized therefore fixes the
  // order: the size is checked first.
  std::vector<std::uint8_t> too_long = bytes(4'097, 0);  // not even an identifier

  struct Case {
    std::string name;
    std::vector<std::uint8_t> record;
    // Empty when the record must decode.
    std::optional<Kind> error;
  };
  const Case cases[] = {
      {"exactly 4,096 bytes", exactly_4096, std::nullopt},
      {"4,097 bytes", too_long, Kind::Oversized},
      {"7 bytes", bytes(7, 0), Kind::Malformed},
      {"another identifier", wrong_identifier, Kind::Malformed},
      {"unknown tag with a table", raw_lifecycle(7, [](Builder& b) { return fu::CreateChallengeRequest(b).Union(); }),
       Kind::InvalidPayload},
      {"no tag and no table", raw_lifecycle(0, nullptr), Kind::InvalidPayload},
      {"tag without table", raw_lifecycle(2, nullptr), Kind::Malformed},
      {"table without tag", raw_lifecycle(0, [](Builder& b) { return fu::CreateChallengeRequest(b).Union(); }),
       Kind::Malformed},
      {"status challenge without time", RawStatus{.challenge = 32}.record(), Kind::InvalidPayload},
      {"status time without challenge", RawStatus{.seconds = 5}.record(), Kind::InvalidPayload},
      {"status 3 without health nonce", RawStatus{.state = 3, .transfer_id = true}.record(), Kind::InvalidPayload},
      {"status 3 without transfer", RawStatus{.state = 3, .health_nonce = true}.record(), Kind::InvalidPayload},
      {"health nonce in status 2", RawStatus{.state = 2, .transfer_id = true, .health_nonce = true}.record(),
       Kind::InvalidPayload},
      {"status 7", RawStatus{.state = 7}.record(), Kind::InvalidPayload},
      {"status challenge of 31 bytes", RawStatus{.challenge = 31, .seconds = 5}.record(), Kind::Malformed},
      {"status rejection 34", RawStatus{.rejection = 34}.record(), Kind::InvalidPayload},
      {"journal state 0", raw_journal(0), Kind::InvalidPayload},
      {"journal state 7", raw_journal(7), Kind::InvalidPayload},
      {"journal digest of 31 bytes", raw_journal(2, 31), Kind::Malformed},
      {"probe management version 2", raw_probe(1, 2), Kind::InvalidPayload},
      {"probe platform 0", raw_probe(0, 1), Kind::InvalidPayload},
      {"probe platform 3", raw_probe(3, 1), Kind::InvalidPayload},
      {"apply with a message record", apply(message.encoded), Kind::InvalidDomain},
      {"apply with garbage", apply(bytes(40, 1)), Kind::Malformed},
      {"receipt with a changed body", raw_receipt(tampered_body, parties.host, signed_receipt.signature),
       Kind::InvalidSignature},
      {"receipt signed by another key", foreign_receipt, Kind::UnauthorizedSigner},
      {"receipt body not a buffer", raw_receipt(bytes(3, 0), parties.host), Kind::Malformed},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_lifecycle_record(c.record);
    if (!c.error) {
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << to_string(decoded.error());
      continue;
    }
    // Ends the test if a bad record decodes, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), *c.error) << c.name << ": " << debug_string(decoded.error());
  }

  // Version 0.0.0 is a real value and must not be mistaken for a missing one. The probe also shows
  // that platform 2 with management version 1 is accepted.
  const auto zero_version = decode_lifecycle_record(raw_probe(2, 1, {0, 0, 0}));
  ASSERT_TRUE(zero_version.has_value());
  EXPECT_EQ(std::get<ExecutableProbe>(*zero_version).release_version, (ReleaseVersion{0, 0, 0}));
  // 33 is the highest rejection code; the table above has 34 refused.
  const auto cancelled = decode_lifecycle_record(RawStatus{.rejection = 33}.record());
  EXPECT_EQ(std::get<RootStatus>(*cancelled).rejection, ManagementRejection::Cancelled);
}

TEST_F(UpdateLifecycleTest, EncoderRefusesWhatTheDecoderRefuses) {
  // Journal states run from 1 to 6, so 0 and 7 are the nearest values outside on each side.
  EXPECT_EQ(encode_lifecycle_record(RootJournal{.state = 0}).error(), Kind::InvalidPayload);
  EXPECT_EQ(encode_lifecycle_record(RootJournal{.state = 7}).error(), Kind::InvalidPayload);
  EXPECT_EQ(encode_lifecycle_record(RootStatus{.state = 7}).error(), Kind::InvalidPayload);
  // Remaining time without a challenge breaks the rule that the two appear together, which the
  // decoder cases check from both directions.
  EXPECT_EQ(encode_lifecycle_record(RootStatus{.challenge_remaining_seconds = 5}).error(), Kind::InvalidPayload);
  // State 3 needs both the transfer id and the health nonce; here the nonce is absent.
  EXPECT_EQ(encode_lifecycle_record(RootStatus{.transfer_id = bytes32(1), .state = 3}).error(), Kind::InvalidPayload);
  EXPECT_EQ(encode_lifecycle_record(ExecutableProbe{{1, 0, 0}, Platform::Aarch64, 2}).error(), Kind::InvalidPayload);

  std::vector<std::uint8_t> large = parties.signed_manifest();
  // One byte over the manifest's own limit.
  large.resize(SIGNED_MANIFEST_MAX_BYTES + 1, 0);
  EXPECT_EQ(encode_lifecycle_record(ApplyRequest{large}).error(), Kind::Oversized);
  const auto message = *codec::encode_signed_request(parties.message(InfoRequest{}), parties.admin_transport);
  EXPECT_EQ(encode_lifecycle_record(ApplyRequest{message.encoded}).error(), Kind::InvalidDomain);
  // A manifest near 4,096 bytes makes the record too large.
  std::vector<std::uint8_t> padded = parties.signed_manifest();
  // Exactly at the manifest's limit, so this time it is the record around the manifest that grows
  // too large.
  padded.resize(SIGNED_MANIFEST_MAX_BYTES, 0);
  EXPECT_EQ(encode_lifecycle_record(ApplyRequest{padded}).error(), Kind::Oversized);

  SignedHostHealthReceipt mismatched = receipt();
  // The signed body still says 2.0.1. The field beside it must agree with the body, even though
  // the signature itself remains valid.
  mismatched.release_version = {9, 9, 9};
  EXPECT_EQ(encode_lifecycle_record(mismatched).error(), Kind::Malformed);
  SignedHostHealthReceipt bad_signature = receipt();
  // Body and fields still agree here, so only the signature check can refuse the receipt.
  bad_signature.signature[0] ^= 1;
  EXPECT_EQ(encode_lifecycle_record(bad_signature).error(), Kind::InvalidSignature);
}

TEST_F(UpdateLifecycleTest, HealthReceiptIsSignedByTheHost) {
  const SignedHostHealthReceipt signed_receipt = receipt();
  const auto body = decode_health_body(signed_receipt.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->host_identity, parties.host_identity());
  EXPECT_EQ(body->release_version, (ReleaseVersion{2, 0, 1}));
  // The signature covers the BLAKE3 hash of the exact body bytes, so a body that is encoded anew
  // would have to match byte for byte.
  EXPECT_TRUE(parties.host.verifying_key().verify(platform::blake3::hash(signed_receipt.body), signed_receipt.signature));

  // The receipt names the host while another key signs it, so signing already fails and no receipt
  // is produced.
  EXPECT_EQ(sign_health_receipt(bytes32(1), parties.host_identity(), bytes32(2), bytes32(3), {1, 0, 0}, parties.stranger)
                .error(),
            Kind::UnauthorizedSigner);
  EXPECT_EQ(decode_health_body(bytes(3, 0)).error(), Kind::Malformed);
}

}  // namespace
}  // namespace relay_lib::vpn_management
