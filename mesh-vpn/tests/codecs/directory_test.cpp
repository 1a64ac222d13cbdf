// KMHD directory frames: golden buffers, the member rules on both sides and the directions.

#include "codec_fixtures.hpp"
#include "mesh_vpn/directory.hpp"
#include "mesh_vpn/schema/home_directory_generated.h"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::directory {
namespace {

using testing::codec_vectors;
using testing::unhex;
using testing::unhex_array;
using Bytes = std::vector<std::uint8_t>;
namespace wire = ::korvanemesh::home_directory;

// Makes a repeatable member identity: the seed fills all 32 bytes of a signing key, and the text
// of its public key is returned. The same seed gives the same identity, so tests name members by
// small numbers.
std::string key_text(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  const auto key = relay_lib::crypto::SigningKey::from_bytes(bytes);
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
}

template <class T>
std::string outcome_text(const DirectoryResult<T>& result) {
  return result ? "ok" : std::string(to_string(result.error()));
}

DirectoryResult<std::vector<std::uint8_t>> encode_members(std::uint64_t revision, SharingState sharing,
                                                          const std::vector<DirectoryMember>& members) {
  std::vector<const DirectoryMember*> pointers;
  // Taken by reference so that each pointer refers to the caller's element and not to a loop copy;
  // the vector outlives the encode call.
  for (const auto& member : members) pointers.push_back(&member);
  flatbuffers::FlatBufferBuilder builder;
  return encode_directory(builder, revision, sharing, pointers);
}

std::vector<DirectoryMember> numbered_members(std::size_t count) {
  std::vector<DirectoryMember> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Seeds start at 10, clear of 1 and 2, which the tests use for recipient and host. The largest
    // list here, 129 members, ends at seed 138 and so fits the 8-bit seed without wrapping.
    out.push_back({key_text(static_cast<std::uint8_t>(10 + i)), "Member " + std::to_string(i), MemberRole{1}});
  }
  return out;
}

TEST(DirectoryGolden, EncodesTheSameBytesAndDecodesBothDirections) {
  const auto& d = codec_vectors()["kmhd"];
  const std::string host = d["host"], recipient = d["recipient"];
  std::vector<DirectoryMember> members;
  for (const auto& m : d["directory"]["members"]) {
    members.push_back({m["identity"], m["display_name"], MemberRole{m["role"].get<std::uint8_t>()}});
  }
  const Bytes listing = unhex(d["directory"]["buffer"]);
  // Encoding must reproduce the stored bytes exactly, so a change in field order or layout fails
  // here even if decoding still works.
  EXPECT_EQ(encode_members(12, SharingState::Available, members).value(), listing);
  EXPECT_EQ(decode_for_client(listing, recipient, host).value(), ClientFrame(Directory{12, SharingState::Available, members}));

  const Bytes unavailable = unhex(d["directory_unavailable"]["buffer"]);
  EXPECT_EQ(encode_members(3, SharingState::UnavailableToRecipient, {}).value(), unavailable);
  EXPECT_EQ(decode_for_client(unavailable, recipient, host).value(),
            ClientFrame(Directory{3, SharingState::UnavailableToRecipient, {}}));

  const auto& request = d["introduction_request"];
  const IntroductionRequestId id{unhex_array<16>(request["request_id"])};
  EXPECT_EQ(encode_introduction_request(request["target"].get<std::string>(), id).value(), unhex(request["buffer"]));
  // The request is encoded from the target and id alone; the sender is passed in by the caller,
  // and the decoder compares it with the target, as the last check shows.
  EXPECT_EQ(decode_for_host(unhex(request["buffer"]), request["sender"].get<std::string>()).value(),
            (IntroductionRequest{request["target"], id}));

  const auto& result = d["introduction_result"];
  const IntroductionOutcome refused{IntroductionRefusal::TargetUnavailable};  // wire value 2
  EXPECT_EQ(encode_introduction_result(id, refused).value(), unhex(result["buffer"]));
  EXPECT_EQ(decode_for_client(unhex(result["buffer"]), recipient, host).value(), ClientFrame(IntroductionResult{id, refused}));

  EXPECT_EQ(outcome_text(decode_for_client(unhex(d["directory_lists_recipient"]), recipient, host)),
            "Home directory lists the recipient or the Home host");
  // Both frames are well formed and were accepted above; only the direction makes them wrong, a
  // listing sent to the host and a request sent to a client.
  EXPECT_EQ(outcome_text(decode_for_host(listing, recipient)), "Home directory frame is not valid in this direction");
  EXPECT_EQ(outcome_text(decode_for_client(unhex(request["buffer"]), recipient, host)),
            "Home directory frame is not valid in this direction");
  // The stored target is given as the sender, so the same bytes become a request to oneself.
  EXPECT_EQ(outcome_text(decode_for_host(unhex(request["buffer"]), request["target"].get<std::string>())),
            "Home introduction targets its own sender");
}

TEST(DirectoryEncode, MemberRules) {
  const std::string a = key_text(3);
  Bytes raw_key(32, 0);
  // 128 members is the most allowed. The duplicate row repeats an identity under another name and
  // role, so identity alone decides. Key text cut to 42 characters or extended by an equals sign
  // is no identity, and a leading space, token=abc or an empty string is no display name.
  const std::pair<std::vector<DirectoryMember>, std::string> cases[] = {
      {numbered_members(128), "ok"},
      {numbered_members(129), "Home directory exceeds its member limit"},
      {{{a, "Phone", {0}}, {a, "Tablet", {1}}}, "Home directory lists a member twice"},
      {{{a.substr(0, 42), "Phone", {0}}}, "Home directory member identity is invalid"},
      {{{a + "=", "Phone", {0}}}, "Home directory member identity is invalid"},
      {{{a, " Phone", {0}}}, "Home directory member display name is invalid"},
      {{{a, "token=abc", {0}}}, "Home directory member display name is invalid"},
      {{{a, "", {0}}}, "Home directory member display name is invalid"},
  };
  for (const auto& [members, expected] : cases) {
    EXPECT_EQ(outcome_text(encode_members(1, SharingState::Available, members)), expected) << members.size();
  }
  EXPECT_EQ(outcome_text(encode_members(1, SharingState::DisabledOnHost, numbered_members(1))),
            "Home directory lists members while sharing is unavailable");
  EXPECT_EQ(outcome_text(encode_introduction_request("not a key", IntroductionRequestId::random())),
            "Home directory member identity is invalid");
  // A full directory decodes on the member side.
  const auto full = encode_members(9, SharingState::Available, numbered_members(128)).value();
  EXPECT_EQ(std::get<Directory>(decode_for_client(full, key_text(1), key_text(2)).value()).members.size(), 128u);
}

// A frame built field by field, to reach what the encoders never write.
struct FrameFields {
  // Unset leaves the version out of the frame. That must be refused, so an absent version does not
  // read as 1.
  std::optional<std::uint16_t> version = 1;
  // 1 is a directory and 3 an introduction result; build puts a directory table under any other
  // number.
  std::uint8_t payload_type = 1;
  std::uint64_t revision = 1;
  std::uint8_t sharing = 1;
  std::vector<std::tuple<Bytes, std::string, std::uint8_t>> members;
  std::uint8_t refusal = 0;
  std::size_t request_id_length = 16;
};

// The payload and its parts are complete before the frame table is opened, since FlatBuffers
// tables cannot be nested while being built. Frame fields are added one at a time so that the
// version can be skipped.
Bytes build(const FrameFields& f) {
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::Offset<void> payload;
  if (f.payload_type == 3) {
    payload = wire::CreateIntroductionResult(b, b.CreateVector(Bytes(f.request_id_length, 1)), f.refusal).Union();
  } else {
    std::vector<flatbuffers::Offset<wire::Member>> tables;
    for (const auto& [identity, name, role] : f.members) {
      const auto id = b.CreateVector(identity);
      const auto text = b.CreateString(name);
      tables.push_back(wire::CreateMember(b, id, text, role));
    }
    payload = wire::CreateDirectory(b, f.revision, f.sharing, b.CreateVector(tables)).Union();
  }
  wire::DirectoryFrameBuilder frame(b);
  frame.add_payload(payload);
  if (f.version) frame.add_version(*f.version);
  frame.add_payload_type(static_cast<wire::DirectoryPayload>(f.payload_type));
  b.Finish(frame.Finish(), wire::DirectoryFrameIdentifier());
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Gives the raw bytes of the identity that key_text writes as text for the same seed, because the
// wire holds bytes while the decoders take text.
Bytes key_bytes(std::uint8_t seed) {
  auto key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(key_text(seed)).value();
  return {key.as_bytes().begin(), key.as_bytes().end()};
}

TEST(DirectoryDecode, ClientRefusals) {
  const std::string recipient = key_text(1), host = key_text(2);
  // Starts each case from the default fields and applies one lambda, so a row shows only its
  // departure from them.
  const auto with = [](auto change) {
    FrameFields f;
    change(f);
    return f;
  };
  // Has the right length of 32, so the refusal must come from the key itself; a separate row
  // covers a length of 31.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;  // y = 2 names no curve point
  // Seed 2 is the host, so listing it is refused. Sharing 0 and 4 and roles 0 and 4 are outside
  // the accepted values, while for a refusal both 0 and 4 pass and 5 fails. Such values are
  // reported as a malformed frame, but a repeated identity or a bad name has its own error.
  const std::pair<FrameFields, std::string> cases[] = {
      {with([&](FrameFields& f) { f.members = {{key_bytes(3), "Phone", 1}}; }), "ok"},
      {with([](FrameFields& f) { f.version = 2; }), "unsupported Home directory version"},
      {with([](FrameFields& f) { f.version.reset(); }), "unsupported Home directory version"},
      {with([](FrameFields& f) { f.revision = 0; }), "Home directory revision is invalid"},
      {with([](FrameFields& f) { f.sharing = 0; }), "malformed Home directory frame"},
      {with([](FrameFields& f) { f.sharing = 4; }), "malformed Home directory frame"},
      {with([&](FrameFields& f) { f.sharing = 2; f.members = {{key_bytes(3), "Phone", 1}}; }),
       "Home directory lists members while sharing is unavailable"},
      {with([&](FrameFields& f) { f.members = {{Bytes(31, 1), "Phone", 1}}; }), "Home directory member identity is invalid"},
      {with([&](FrameFields& f) { f.members = {{not_a_point, "Phone", 1}}; }), "Home directory member identity is invalid"},
      {with([&](FrameFields& f) { f.members = {{key_bytes(2), "Host", 1}}; }), "Home directory lists the recipient or the Home host"},
      {with([&](FrameFields& f) { f.members = {{key_bytes(3), std::string(257, 'n'), 1}}; }),
       "Home directory member display name is invalid"},
      {with([&](FrameFields& f) { f.members = {{key_bytes(3), "Phone", 0}}; }), "malformed Home directory frame"},
      {with([&](FrameFields& f) { f.members = {{key_bytes(3), "Phone", 4}}; }), "malformed Home directory frame"},
      {with([&](FrameFields& f) { f.members = {{key_bytes(3), "Phone", 1}, {key_bytes(3), "Again", 2}}; }),
       "Home directory lists a member twice"},
      {with([](FrameFields& f) { f.payload_type = 3; }), "ok"},
      {with([](FrameFields& f) { f.payload_type = 3; f.refusal = 4; }), "ok"},
      {with([](FrameFields& f) { f.payload_type = 3; f.refusal = 5; }), "malformed Home directory frame"},
      {with([](FrameFields& f) { f.payload_type = 3; f.request_id_length = 15; }), "malformed Home directory frame"},
      {with([](FrameFields& f) { f.payload_type = 9; }), "malformed Home directory frame"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcome_text(decode_for_client(build(cases[i].first), recipient, host)), cases[i].second) << i;
  }
  // Index 14 is the first introduction result, whose refusal of 0 must decode to the default
  // outcome. Adding a row before it shifts the index.
  EXPECT_EQ(std::get<IntroductionResult>(decode_for_client(build(cases[14].first), recipient, host).value()).outcome,
            IntroductionOutcome{});
}

TEST(DirectoryDecode, FramingRefusals) {
  const std::string a = key_text(1), b = key_text(2);
  // Keeps the right identifier, so only its length of 65,537 bytes, one more than 64 KiB, can give
  // the size error.
  Bytes big(65'537, 0);
  std::memcpy(big.data() + 4, "KMHD", 4);
  // A valid listing with just its identifier changed, so nothing else explains the refusal.
  Bytes other = unhex(codec_vectors()["kmhd"]["directory"]["buffer"]);
  std::memcpy(other.data() + 4, "KMVC", 4);
  // Passes the size and identifier checks, and then the 0xEE filler fails as FlatBuffer structure.
  Bytes broken(64, 0xEE);
  std::memcpy(broken.data() + 4, "KMHD", 4);
  const std::pair<Bytes, std::string> cases[] = {
      {big, "Home directory frame exceeds its size limit"},
      {Bytes{8, 0, 0, 0, 'K', 'M', 'H'}, "frame is not a Home directory frame"},
      {other, "frame is not a Home directory frame"},
      {broken, "malformed Home directory frame"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(outcome_text(decode_for_client(bytes, a, b)), expected);
    EXPECT_EQ(outcome_text(decode_for_host(bytes, a)), expected);
  }
}

}  // namespace
}  // namespace mesh_vpn::directory
