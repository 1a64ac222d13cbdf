// The pairing transcript: bytes laid out independently from the offset table, digests from
// b3sum --keyed, the comparison code, and what the transcript leaves out.

#include "mesh_vpn/pairing/transcript.hpp"

#include <functional>

#include "pairing_fixtures.hpp"
#include "platform/blake3.hpp"

namespace mesh_vpn::pairing {
namespace {

using testing::Bytes;
using testing::golden_value;
using testing::outcome;
using testing::protocol;

struct TranscriptInputs {
  PairingInvitation invitation = testing::golden_invitation();
  std::string client_identity = testing::client_identity();
  std::string client_name = "Laptop7";
  PairNonce client_nonce = golden_value<PairNonce>("client_nonce");
  PairSessionId pair_id = golden_value<PairSessionId>("pair_id");
  PairNonce host_nonce = golden_value<PairNonce>("host_nonce");

  VpnResult<PairingTranscript> digest() const {
    return transcript(invitation, client_identity, client_name, client_nonce, pair_id, host_nonce);
  }
  VpnResult<Bytes> bytes() const {
    return transcript_bytes(invitation, client_identity, client_name, client_nonce, pair_id, host_nonce);
  }
};

std::uint32_t little_u32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

TEST(PairingTranscriptGolden, MatchesTheLaidOutBytesAndTheKeyedDigest) {
  for (const auto& vector : testing::pairing_vectors()["transcripts"]) {
    TranscriptInputs inputs;
    inputs.client_name = vector["client_name"].get<std::string>();
    const std::size_t n = vector["name_bytes"].get<std::size_t>();
    SCOPED_TRACE(n);
    ASSERT_EQ(inputs.client_name.size(), n);
    const Bytes expected = platform::hex_decode(vector["transcript"].get<std::string>()).value();
    const Bytes bytes = inputs.bytes().value();
    EXPECT_EQ(bytes, expected);

    // The size rule and the fields that move with the name: c = 197 + n + p.
    const std::size_t c = 197 + n + (4 - (n + 1) % 4) % 4;
    ASSERT_EQ(bytes.size(), c + 96);
    EXPECT_EQ(little_u32(bytes, 68), c - 20);
    EXPECT_EQ(little_u32(bytes, 72), c - 72);
    EXPECT_EQ(little_u32(bytes, 192), n);
    EXPECT_EQ(std::string(bytes.begin() + 196, bytes.begin() + 196 + static_cast<std::ptrdiff_t>(n)), inputs.client_name);
    EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(c) + 4, bytes.begin() + static_cast<std::ptrdiff_t>(c) + 47),
              inputs.client_identity);
    EXPECT_EQ(std::string(bytes.end() - 44, bytes.end() - 1), inputs.invitation.host_identity);

    const PairingTranscript result = inputs.digest().value();
    EXPECT_EQ(result.digest.to_string(), vector["digest"].get<std::string>());
    EXPECT_EQ(result.code, vector["code"].get<std::string>());
    // The project's BLAKE3 agrees with b3sum on the same bytes.
    EXPECT_EQ(platform::blake3::keyed_hash(inputs.invitation.secret.expose(), expected), result.digest.bytes());
  }
}

TEST(PairingTranscriptGolden, SizesFollowTheNameLength) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 296}, {3, 296}, {4, 300}, {7, 300}, {8, 304}};
  for (const auto& [name_bytes, transcript_size] : sizes) {
    TranscriptInputs inputs;
    inputs.client_name = std::string(name_bytes, 'n');
    EXPECT_EQ(inputs.bytes().value().size(), transcript_size) << name_bytes;
  }
  TranscriptInputs longest;
  longest.client_name.clear();
  for (int i = 0; i < 64; ++i) longest.client_name += "\xF0\x9F\x98\x80";  // 64 characters, 256 bytes
  EXPECT_EQ(longest.bytes().value().size(), 552u);
}

TEST(PairingTranscriptCode, TakesTheFirstFourBytesBigEndianModuloHundredMillion) {
  const std::pair<std::array<std::uint8_t, 4>, std::string> cases[] = {
      {{0x00, 0x00, 0x00, 0x01}, "00000001"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "94967295"},
      {{0x05, 0xF5, 0xE1, 0x00}, "00000000"},
      {{0x05, 0xF5, 0xE0, 0xFF}, "99999999"},
      {{0x00, 0x00, 0x00, 0x00}, "00000000"},
  };
  for (const auto& [prefix, code] : cases) {
    std::array<std::uint8_t, PAIR_DIGEST_LEN> digest{};
    digest.fill(0xAB);
    std::copy(prefix.begin(), prefix.end(), digest.begin());
    EXPECT_EQ(comparison_code(digest), code);
  }
}

TEST(PairingTranscriptDigest, EveryInputByteChangesTheDigest) {
  const PairingTranscript reference = TranscriptInputs{}.digest().value();
  EXPECT_EQ(TranscriptInputs{}.digest().value().digest, reference.digest);

  const auto flipped = [](const auto& value, std::size_t at) {
    auto bytes = value.bytes();
    bytes[at] ^= 0x01;
    return std::remove_cvref_t<decltype(value)>::from_bytes(bytes).value();
  };
  const std::vector<std::pair<const char*, std::function<void(TranscriptInputs&)>>> changes = {
      {"secret (only the key)", [](auto& in) { in.invitation.secret.expose_mut()[31] ^= 0x01; }},
      {"invitation id", [&](auto& in) { in.invitation.invitation_id = flipped(in.invitation.invitation_id, 0); }},
      {"pair id", [&](auto& in) { in.pair_id = flipped(in.pair_id, 15); }},
      {"client nonce", [&](auto& in) { in.client_nonce = flipped(in.client_nonce, 7); }},
      {"host nonce", [&](auto& in) { in.host_nonce = flipped(in.host_nonce, 31); }},
      {"host identity", [](auto& in) { std::swap(in.invitation.host_identity, in.client_identity); }},
      {"client identity", [](auto& in) { in.client_identity = testing::pairing_vectors()["host"]; }},
      {"client name", [](auto& in) { in.client_name = "Laptop8"; }},
      {"client name's length", [](auto& in) { in.client_name = "Laptop77"; }},
  };
  for (const auto& [name, change] : changes) {
    TranscriptInputs inputs;
    change(inputs);
    EXPECT_NE(inputs.digest().value().digest, reference.digest) << name;
  }
}

TEST(PairingTranscriptDigest, CarriesOnlyTheSevenFields) {
  const TranscriptInputs inputs;
  const Bytes bytes = inputs.bytes().value();
  const auto secret = inputs.invitation.secret.expose();
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()), bytes.end());
  // The vtable names exactly version, kind, the two ids, the two nonces, both identities and
  // the name; state, secret, digest, code, approvals and remaining time have no slot.
  const std::uint16_t vtable[] = {36, 36, 6, 5, 0, 8, 12, 0, 16, 20, 0, 24, 28, 0, 0, 0, 0, 32};
  for (std::size_t i = 0; i < std::size(vtable); ++i) {
    EXPECT_EQ(bytes[8 + 2 * i] | (bytes[9 + 2 * i] << 8), vtable[i]) << "vtable entry " << i;
  }
  const auto* e = flatbuffers::GetRoot<::korvanemesh::pairing::PairingEnvelope>(bytes.data());
  EXPECT_EQ(e->kind(), 8);
  EXPECT_EQ(e->version(), 2);
  // Nothing a frame from a device could carry: the decoder refuses the kind.
  EXPECT_EQ(outcome(codec::decode(bytes)), protocol("invalid pairing kind"));
}

TEST(PairingTranscriptDigest, RefusesBadDeviceTextsBeforeHashing) {
  const std::pair<std::function<void(TranscriptInputs&)>, std::string> cases[] = {
      {[](auto& in) {
         for (char& c : in.client_identity) c = c == '-' ? '+' : c == '_' ? '/' : c;
       },
       protocol("noncanonical pairing identity")},
      {[](auto& in) { in.client_identity.pop_back(); }, protocol("invalid pairing identity")},
      {[](auto& in) { in.client_name = "password=hunter2"; }, "configuration error: device name is invalid"},
      {[](auto& in) { in.client_name.clear(); }, "configuration error: device name is invalid"},
  };
  for (const auto& [change, expected] : cases) {
    TranscriptInputs inputs;
    change(inputs);
    EXPECT_EQ(outcome(inputs.digest()), expected);
    EXPECT_EQ(outcome(inputs.bytes()), expected);
  }
}

}  // namespace
}  // namespace mesh_vpn::pairing
