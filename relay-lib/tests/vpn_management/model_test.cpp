/*
 * Exercises the value types of VPN management on their own: version text, error text and wire
 * codes, identity keys, and the bounds of artifact chunks. The version and chunk tests walk tables
 * that pair each input with its expected result and print the input or row name on failure. Keys
 * come from fixed seeds through key_bytes, and manifest_of builds on them to give the chunk test a
 * manifest whose chunk count matches its size.
 */
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/blake3.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/vpn_management/error.hpp"
#include "relay_lib/vpn_management/identity.hpp"
#include "relay_lib/vpn_management/records.hpp"
#include "relay_lib/vpn_management/release_version.hpp"

namespace relay_lib::vpn_management {
namespace {

TEST(ReleaseVersionTest, ParsesOnlyThePlainGrammar) {
  // 4294967295 is 2^32 - 1, the largest value a 32-bit part can hold, so the row with 4294967296
  // proves that overflow is refused and does not wrap to 0. A lone 0 is a valid part, but a
  // leading zero as in 01 is not.
  const std::pair<std::string_view, std::optional<ReleaseVersion>> cases[] = {
      {"0.0.0", ReleaseVersion{0, 0, 0}},
      {"10.20.30", ReleaseVersion{10, 20, 30}},
      {"4294967295.4294967295.4294967295", ReleaseVersion{4294967295u, 4294967295u, 4294967295u}},
      {"4294967296.0.0", std::nullopt},
      {"", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2.3-rc.1", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"+1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = ReleaseVersion::from_str(text);
    if (expected) {
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(*parsed, *expected) << text;
    } else {
      // Stops the test here when parsing wrongly succeeds, because error() may only be read from a
      // result that holds no value.
      ASSERT_FALSE(parsed.has_value()) << text;
      EXPECT_EQ(parsed.error(), ManagementErrorKind::InvalidReleaseVersion) << text;
    }
  }
  // Parts compare as numbers, from the left: 10 beats 9 here, although the text "1.10.0" sorts
  // before "1.9.9".
  EXPECT_GT((ReleaseVersion{1, 10, 0}), (ReleaseVersion{1, 9, 9}));
  EXPECT_GT((ReleaseVersion{2, 0, 0}), (ReleaseVersion{1, 99, 99}));
}

TEST(ManagementErrorTest, DisplayAndDebugForms) {
  EXPECT_EQ(to_string(ManagementErrorKind::Malformed), "management record is malformed");
  EXPECT_EQ(to_string(ManagementErrorKind::Busy), "management host is busy");
  EXPECT_EQ(to_string(ManagementError::transport("relay gone")), "management transport is unavailable: relay gone");
  // The debug form puts the detail in quotes and escapes the quotes inside it, so a "b" comes out
  // as a \"b\" between the outer ones.
  EXPECT_EQ(debug_string(ManagementError::transport("a \"b\"")), "Transport(\"a \\\"b\\\"\")");
  EXPECT_EQ(debug_string(ManagementErrorKind::StaleBoot), "StaleBoot");
  EXPECT_EQ(debug_string(ManagementRejection::Cancelled), "Cancelled");
  EXPECT_EQ(debug_string(ManagementRejection::UnauthorizedTransport), "UnauthorizedTransport");
}

TEST(ManagementErrorTest, RejectionWireCodes) {
  // Code 0 is taken by "no rejection", so real rejections start at 1. The highest is 33, and 34 is
  // the first code refused.
  EXPECT_EQ(rejection_to_wire(std::nullopt), 0);
  EXPECT_EQ(rejection_to_wire(ManagementRejection::UnauthorizedTransport), 1);
  EXPECT_EQ(rejection_to_wire(ManagementRejection::Cancelled), 33);
  // Two separate answers are needed: code 0 is valid yet carries no rejection, while 34 is not
  // valid at all.
  EXPECT_TRUE(rejection_from_wire(0).valid);
  EXPECT_FALSE(rejection_from_wire(0).rejection);
  EXPECT_EQ(rejection_from_wire(33).rejection, ManagementRejection::Cancelled);
  EXPECT_FALSE(rejection_from_wire(34).valid);
}

// Derives a public key from a secret of 32 equal bytes. The result is a real curve point and is
// the same on each run, which the identity constructors need.
Bytes32 key_bytes(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return crypto::SigningKey::from_bytes(secret).verifying_key().as_bytes();
}

// y = 2 has no x on the curve (2^255 - 19 arithmetic); as an encoding it names no point.
constexpr Bytes32 NOT_A_POINT = {2};

TEST(ManagementIdentityTest, ConstructorsAdmitOnlyCurvePoints) {
  const Bytes32 bytes = key_bytes(7);
  const auto host = HostIdentity::from_bytes(bytes);
  ASSERT_TRUE(host.has_value());
  const std::string text = host->to_text();
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters when no padding is
  // written.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(HostIdentity::from_text(text)->bytes(), bytes);
  EXPECT_EQ(HostIdentity::from_text(" " + text + "=\n")->bytes(), bytes);  // the parser's tolerance
  EXPECT_EQ(HostIdentity::from_text("abc").error(), ManagementErrorKind::InvalidIdentity);

  // Lengths 31 and 33 lie on either side of the required 32. A wrong length is Malformed, whereas
  // 32 bytes that name no point are InvalidIdentity.
  const std::array<std::uint8_t, 33> long_bytes{};
  EXPECT_EQ(TransportIdentity::try_from_slice({long_bytes.data(), 31}).error(), ManagementErrorKind::Malformed);
  EXPECT_EQ(TransportIdentity::try_from_slice(long_bytes).error(), ManagementErrorKind::Malformed);
  EXPECT_EQ(TransportIdentity::try_from_slice(NOT_A_POINT).error(), ManagementErrorKind::InvalidIdentity);
  EXPECT_EQ(AdminSigningIdentity::from_bytes(NOT_A_POINT).error(), ManagementErrorKind::InvalidIdentity);
}

ArtifactManifest manifest_of(std::uint64_t compressed_size) {
  // Rounds up, so a partly filled last chunk counts: (100,000 + 49,151) / 49,152 gives 3.
  const std::uint32_t chunks = static_cast<std::uint32_t>((compressed_size + ARTIFACT_CHUNK_SIZE - 1) / ARTIFACT_CHUNK_SIZE);
  return ArtifactManifest{
      .admin_signing_identity = *AdminSigningIdentity::from_bytes(key_bytes(3)),
      .desired_version = {1, 1, 0},
      .expected_version = {1, 0, 0},
      .compressed_size = compressed_size,
      .uncompressed_size = compressed_size,
      .total_chunks = chunks,
  };
}

TEST(ArtifactManifestTest, ChunksMustFitTheManifest) {
  const ArtifactManifest manifest = manifest_of(100'000);  // chunks of 49,152, 49,152 and 1,696 bytes
  ASSERT_EQ(manifest.total_chunks, 3u);
  const std::vector<std::uint8_t> full(ARTIFACT_CHUNK_SIZE, 0xAB);
  // What remains after two full chunks: 100,000 - 98,304 = 1,696 bytes.
  const std::vector<std::uint8_t> last(1'696, 0xCD);
  const std::vector<std::uint8_t> short_middle(ARTIFACT_CHUNK_SIZE - 1, 0xAB);
  const std::vector<std::uint8_t> long_last(1'697, 0xCD);
  struct Case {
    std::string_view name;
    std::uint32_t sequence;
    std::uint64_t offset;
    // A reference, so the vectors above must outlive the table.
    const std::vector<std::uint8_t>& data;
    bool accepted;
  };
  const Case cases[] = {
      {"first chunk", 0, 0, full, true},
      {"middle chunk", 1, 49'152, full, true},
      {"exact last chunk", 2, 98'304, last, true},
      {"sequence past the end", 3, 147'456, last, false},
      {"offset not at the sequence", 1, 49'153, full, false},
      {"short middle chunk", 1, 49'152, short_middle, false},
      {"last chunk one byte too long", 2, 98'304, long_last, false},
  };
  for (const Case& c : cases) {
    // The hash is computed from the chunk's own data, so it matches in each row and only the
    // sequence, offset or length can cause a refusal.
    const auto result = manifest.validate_chunk(c.sequence, c.offset, c.data, platform::blake3::hash(c.data));
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), ManagementErrorKind::InvalidArtifactBounds) << c.name;
    }
  }
  // This is the last chunk accepted in the table, now with one bit of its hash flipped. A hash
  // mismatch is reported with the same error as bad bounds.
  Bytes32 wrong_hash = platform::blake3::hash(last);
  wrong_hash[0] ^= 1;
  EXPECT_EQ(manifest.validate_chunk(2, 98'304, last, wrong_hash).error(), ManagementErrorKind::InvalidArtifactBounds);
}

}  // namespace
}  // namespace relay_lib::vpn_management
