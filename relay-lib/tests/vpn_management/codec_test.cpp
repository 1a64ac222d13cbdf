/*
 * Checks the management codec from typed values and from hand-built bytes. Typed bodies go through
 * encode_signed_request and back through decode_signed_request. Raw FlatBuffers tables, placed in
 * a RawBody and signed, reach the decoder with contents that the encoders refuse to produce. Each
 * table case starts from an accepted input and changes what it tests, so the expected error names
 * the rule that fired. The last tests cover manifests nested in BeginUpdate, the encoders' own
 * refusals and the manifest target check.
 */
#include "relay_lib/vpn_management/codec.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "management_fixtures.hpp"

namespace relay_lib::vpn_management {
namespace {

using namespace testing;
using Kind = ManagementErrorKind;
using Builder = flatbuffers::FlatBufferBuilder;
using Table = flatbuffers::Offset<void>;

// The bodies cover the optional fields both set and unset, and the decoded body is compared as a
// whole value, so a field lost on either side shows up.
TEST(ManagementCodecTest, EveryPayloadRoundTrips) {
  const Parties parties;
  // One full chunk of 49,152 bytes. The multiples below follow from it: 98'304 is 2 × 49,152 in
  // the chunk, and 147'456 is 3 × 49,152 in the ack.
  const std::vector<std::uint8_t> data = bytes(ARTIFACT_CHUNK_SIZE, 0x5A);
  const std::vector<ManagementBody> bodies = {
      parties.message(InfoRequest{}, std::nullopt, 0),  // the opening request of an epoch
      parties.message(InfoRequest{}, bytes32(0x77), 9),
      parties.message(full_host_info()),
      parties.message(HostInfo{.release_version = {0, 0, 1}}),
      parties.message(BeginUpdate{parties.signed_manifest()}),
      parties.message(ResumeUpdate{bytes32(0x41), bytes32(0x42)}),
      parties.message(ArtifactChunk{bytes32(0x41), bytes32(0x42), 2, 98'304, data, platform::blake3::hash(data)}),
      parties.message(CommitUpdate{bytes32(0x41), bytes32(0x42)}),
      parties.message(UpdateAck{bytes32(0x41), bytes32(0x42), 3, 147'456, UpdateState::Received,
                                ManagementRejection::OutOfOrder}),
      parties.message(UpdateAck{bytes32(0x41), bytes32(0x42), 0, 0, UpdateState::Idle, std::nullopt}),
      parties.message(AbortUpdate{bytes32(0x41), bytes32(0x42)}),
      parties.message(Reject{ManagementRejection::Cancelled}),
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Messages are signed by the transport key that the body names; another signer is refused with
    // UnauthorizedTransport.
    const auto signed_request = codec::encode_signed_request(bodies[i], parties.admin_transport);
    ASSERT_TRUE(signed_request.has_value()) << i << ": " << to_string(signed_request.error());
    const auto decoded = codec::decode_signed_request(signed_request->encoded);
    ASSERT_TRUE(decoded.has_value()) << i << ": " << to_string(decoded.error());
    EXPECT_EQ(decoded->body, bodies[i]) << i;
    EXPECT_EQ(decoded->signer, parties.admin_transport.verifying_key().as_bytes());
    // The signed digest is BLAKE3 over the exact body bytes, so it can be recomputed from
    // body_bytes without encoding the body again.
    EXPECT_EQ(decoded->digest(), platform::blake3::hash(decoded->body_bytes));
    EXPECT_EQ(*codec::management_body_signing_digest(decoded->body_bytes), decoded->digest());
    EXPECT_TRUE(codec::is_management_record(decoded->encoded));
  }

  // A manifest is signed by its admin signing identity.
  const ManagementBody manifest_body = parties.manifest_body(parties.manifest());
  // The transport key would not do here: the decoder answers UnauthorizedSigner to a manifest
  // signed with it.
  const auto manifest = codec::encode_signed_request(manifest_body, parties.admin_signing);
  ASSERT_TRUE(manifest.has_value()) << to_string(manifest.error());
  EXPECT_EQ(codec::decode_signed_request(manifest->encoded)->body, manifest_body);
}

// Raw payload tables for the decoder cases.
struct RawHostInfo {
  // The defaults make an accepted HostInfo, so a case sets just the fields it tests.
  std::uint8_t role = 1;
  std::uint8_t platform = 1;
  std::uint16_t management_version = 1;
  bool helper_available = false;
  std::uint8_t update_state = 0;
  // Tied to two other fields: a challenge needs helper_available and a nonzero remaining time, and
  // a remaining time needs a challenge.
  std::optional<std::vector<std::uint8_t>> apply_challenge;
  std::uint32_t challenge_remaining_seconds = 0;
  std::optional<std::vector<std::uint8_t>> last_id;
  // A nonzero state needs last_id, the transfer it belongs to; without one the payload is invalid.
  std::uint8_t last_state = 0;
  std::uint8_t last_rejection = 0;

  // Has the call shape that RawBody::payload expects, so the struct itself can be assigned as the
  // payload.
  Table operator()(Builder& b) const {
    // FlatBuffers cannot nest construction: the version table and the vectors must be finished
    // before the HostInfo table starts.
    const auto version = fb::CreateReleaseVersion(b, 1, 0, 0);
    // A null offset leaves the field out of the table, which differs from an empty vector.
    const auto challenge = apply_challenge ? b.CreateVector(*apply_challenge) : 0;
    const auto last = last_id ? b.CreateVector(*last_id) : 0;
    return fb::CreateHostInfo(b, role, version, platform, management_version, helper_available, update_state,
                              challenge, 0, challenge_remaining_seconds, last, last_state, last_rejection)
        .Union();
  }
};

// Writes manifest fields without checking them. The defaults form an accepted manifest when the
// body has the manifest domain and the admin signing key signs it.
struct RawManifest {
  std::uint8_t artifact_kind = 1;
  std::uint8_t compression = 1;
  std::uint8_t platform = 2;
  std::vector<std::uint8_t> transfer_id = bytes(32, 0x11);  // the raw body's request_id
  std::vector<std::uint8_t> admin;
  std::uint64_t compressed_size = 100'000;
  std::uint64_t uncompressed_size = 100'000;
  std::uint32_t chunk_size = ARTIFACT_CHUNK_SIZE;
  // Must be the compressed size divided by the chunk size, rounded up: 100,000 / 49,152 is a
  // little over 2, so 3 chunks. A count of 4 is refused.
  std::uint32_t total_chunks = 3;
  // Has to differ from expected; equal versions give InvalidReleaseVersion.
  std::array<std::uint32_t, 3> desired = {1, 2, 0};
  std::array<std::uint32_t, 3> expected = {1, 1, 0};
  std::vector<std::uint8_t> hash = bytes(32, 0x33);

  // Names the key that must also sign the record. A case can overwrite admin afterwards.
  explicit RawManifest(const Parties& parties) {
    const auto& key = parties.admin_signing.verifying_key().as_bytes();
    admin.assign(key.begin(), key.end());
  }

  Table operator()(Builder& b) const {
    // Versions and vectors come first for the same reason as in RawHostInfo: the manifest table
    // can hold only offsets of finished objects.
    const auto desired_version = fb::CreateReleaseVersion(b, desired[0], desired[1], desired[2]);
    const auto expected_version = fb::CreateReleaseVersion(b, expected[0], expected[1], expected[2]);
    const auto transfer = b.CreateVector(transfer_id);
    const auto admin_key = b.CreateVector(admin);
    const auto challenge = b.CreateVector(bytes(32, 0x22));
    const auto compressed_hash = b.CreateVector(hash);
    const auto executable_hash = b.CreateVector(bytes(32, 0x34));
    return fb::CreateArtifactManifest(b, artifact_kind, transfer, admin_key, challenge, 0, desired_version,
                                      expected_version, platform, compression, compressed_size, uncompressed_size,
                                      chunk_size, total_chunks, compressed_hash, executable_hash)
        .Union();
  }
};

// id_length lets a case shorten the transfer id while the digest keeps its 32 bytes. Both vectors
// are arguments, so they are complete before CreateResumeUpdate opens its table.
Table transfer_digest(Builder& b, std::size_t id_length = 32) {
  return fb::CreateResumeUpdate(b, b.CreateVector(bytes(id_length, 1)), b.CreateVector(bytes(32, 2))).Union();
}

// The hash is passed in and not computed here, so a case can give one that does not match the data
// or has the wrong length.
Table chunk(Builder& b, const std::vector<std::uint8_t>& data, std::vector<std::uint8_t> hash) {
  return fb::CreateArtifactChunk(b, b.CreateVector(bytes(32, 1)), b.CreateVector(bytes(32, 2)), 0, 0,
                                 b.CreateVector(data), b.CreateVector(hash))
      .Union();
}

std::vector<std::uint8_t> hash_of(const std::vector<std::uint8_t>& data) {
  const auto hash = platform::blake3::hash(data);
  return {hash.begin(), hash.end()};
}

// Each case changes a fresh valid body, which is then encoded and signed with a real key. The
// signature therefore holds, and the decoder's answer comes from the body rules or from the signer
// rule.
TEST(ManagementCodecTest, BodyRulesHaveTheirErrors) {
  const Parties parties;
  using Change = std::function<void(RawBody&)>;
  // Sets the union tag and the table together and leaves the domain, identities and sequence as
  // they were. FlatBuffers stores the two separately, so the tag has to match the table by hand.
  auto payload = [](std::uint8_t tag, auto table) {
    return [tag, table](RawBody& body) {
      body.payload_type = tag;
      body.payload = table;
    };
  };
  // The change runs while the case table is being built; the returned function holds its own copy
  // of the altered struct.
  auto host_info = [&](std::function<void(RawHostInfo&)> change) {
    RawHostInfo info;
    change(info);
    return payload(2, info);
  };
  // Moves the whole body into the manifest domain. Domain 2, sequence 0 and tag 10 belong
  // together: the cases below break the domain and the sequence one at a time, and both are
  // refused.
  auto manifest = [&](std::function<void(RawManifest&)> change) {
    RawManifest raw(parties);
    change(raw);
    return [raw](RawBody& body) {
      body.domain = 2;
      body.request_sequence = 0;
      body.payload_type = 10;
      body.payload = raw;
    };
  };
  // Has the length of a key but is no valid curve point, so it passes the length check and gives
  // InvalidIdentity, where a 31-byte key gives Malformed.
  const std::vector<std::uint8_t> not_a_point(NOT_A_POINT.begin(), NOT_A_POINT.end());
  const std::vector<std::uint8_t> full = bytes(ARTIFACT_CHUNK_SIZE, 9);
  // One byte over the chunk size, 49,153, with a matching hash in its case, so the size is the
  // only fault.
  const std::vector<std::uint8_t> too_long = bytes(ARTIFACT_CHUNK_SIZE + 1, 9);
  struct Case {
    std::string name;
    Change change;
    std::optional<Kind> error;  // none: accepted
    // Picks the admin signing key over the transport key, as manifests need. The case that signs a
    // manifest with the transport key leaves it false on purpose.
    bool signed_by_admin_key = false;
  };
  // Cases with two faults pin the order of the checks: the error of the earlier check must win.
  // Limits are tested on both sides where a case exists, such as reject codes 33 and 34. For the
  // largest manifest, 5'462 chunks of 49,152 bytes hold 268,468,224 bytes, and ARTIFACT_MAX_SIZE
  // needs the last of them.
  const Case cases[] = {
      {"valid", [](RawBody&) {}, std::nullopt},
      {"protocol version absent", [](RawBody& b) { b.protocol_version = 0; }, Kind::UnsupportedProtocol},
      {"protocol version 2", [](RawBody& b) { b.protocol_version = 2; }, Kind::UnsupportedProtocol},
      {"domain absent", [](RawBody& b) { b.domain = 0; }, Kind::InvalidDomain},
      {"domain 3", [](RawBody& b) { b.domain = 3; }, Kind::InvalidDomain},
      {"host of 31 bytes", [](RawBody& b) { b.host_identity.pop_back(); }, Kind::Malformed},
      {"host not a point", [&](RawBody& b) { b.host_identity = not_a_point; }, Kind::InvalidIdentity},
      {"transport not a point", [&](RawBody& b) { b.transport_identity = not_a_point; }, Kind::InvalidIdentity},
      {"request id of 33 bytes", [](RawBody& b) { b.request_id.push_back(0); }, Kind::Malformed},
      {"boot nonce of 31 bytes", [](RawBody& b) { b.boot_nonce->pop_back(); }, Kind::Malformed},
      {"no payload type", [](RawBody& b) { b.payload_type = 0; }, Kind::InvalidPayload},
      {"payload type 11", [](RawBody& b) { b.payload_type = 11; }, Kind::InvalidPayload},
      {"tag without table", [](RawBody& b) { b.payload = nullptr; }, Kind::InvalidPayload},
      // The payload is looked at only after the version, the domain and the identities.
      {"tag without table, protocol version 2", [](RawBody& b) { b.payload = nullptr; b.protocol_version = 2; },
       Kind::UnsupportedProtocol},
      {"table without tag, domain 3", [](RawBody& b) { b.payload_type = 0; b.domain = 3; }, Kind::InvalidDomain},
      {"tag without table, host of 31 bytes", [](RawBody& b) { b.payload = nullptr; b.host_identity.pop_back(); },
       Kind::Malformed},
      {"opening request", [](RawBody& b) { b.boot_nonce.reset(); b.request_sequence = 0; }, std::nullopt},
      {"info request without nonce at sequence 1", [](RawBody& b) { b.boot_nonce.reset(); }, Kind::StaleBoot},
      {"ack without nonce",
       [](RawBody& b) {
         // Leaving out the nonce is allowed for an info request at sequence 0. Any other message
         // without one is StaleBoot, while a manifest without one is InvalidPayload.
         b.boot_nonce.reset();
         b.payload_type = 7;
         b.payload = [](Builder& f) {
           return fb::CreateUpdateAck(f, f.CreateVector(bytes(32, 1)), f.CreateVector(bytes(32, 2))).Union();
         };
       },
       Kind::StaleBoot},
      {"host info", host_info([](RawHostInfo&) {}), std::nullopt},
      {"host info role absent", host_info([](RawHostInfo& i) { i.role = 0; }), Kind::InvalidPayload},
      {"host info management version 2", host_info([](RawHostInfo& i) { i.management_version = 2; }),
       Kind::InvalidPayload},
      {"host info platform 0", host_info([](RawHostInfo& i) { i.platform = 0; }), Kind::InvalidPayload},
      {"host info platform 3", host_info([](RawHostInfo& i) { i.platform = 3; }), Kind::InvalidPayload},
      {"challenge with no time left",
       host_info([](RawHostInfo& i) { i.apply_challenge = bytes(32, 1); i.helper_available = true; }),
       Kind::InvalidPayload},
      {"time left without challenge", host_info([](RawHostInfo& i) { i.challenge_remaining_seconds = 30; }),
       Kind::InvalidPayload},
      {"challenge without helper",
       host_info([](RawHostInfo& i) { i.apply_challenge = bytes(32, 1); i.challenge_remaining_seconds = 30; }),
       Kind::InvalidPayload},
      {"challenge of 31 bytes",
       host_info([](RawHostInfo& i) {
         // Time and helper are set as a valid challenge needs, so the 31-byte length is the only
         // fault and the error is Malformed.
         i.apply_challenge = bytes(31, 1);
         i.challenge_remaining_seconds = 30;
         i.helper_available = true;
       }),
       Kind::Malformed},
      {"last terminal state 5", host_info([](RawHostInfo& i) { i.last_id = bytes(32, 1); i.last_state = 5; }),
       Kind::InvalidPayload},
      {"last terminal rejection 34",
       host_info([](RawHostInfo& i) { i.last_id = bytes(32, 1); i.last_state = 9; i.last_rejection = 34; }),
       Kind::InvalidPayload},
      {"last terminal state without its transfer", host_info([](RawHostInfo& i) { i.last_state = 6; }),
       Kind::InvalidPayload},
      {"update state 10", host_info([](RawHostInfo& i) { i.update_state = 10; }), Kind::InvalidPayload},
      {"resume with a 31-byte transfer id", payload(4, [](Builder& b) { return transfer_digest(b, 31); }),
       Kind::Malformed},
      {"empty chunk", payload(5, [](Builder& b) { return chunk(b, {}, hash_of({})); }), Kind::InvalidArtifactBounds},
      {"full chunk", payload(5, [&](Builder& b) { return chunk(b, full, hash_of(full)); }), std::nullopt},
      {"chunk of 49,153 bytes", payload(5, [&](Builder& b) { return chunk(b, too_long, hash_of(too_long)); }),
       Kind::InvalidArtifactBounds},
      {"chunk hash mismatch", payload(5, [&](Builder& b) { return chunk(b, full, bytes(32, 0)); }),
       Kind::InvalidArtifactBounds},
      {"chunk hash of 31 bytes", payload(5, [&](Builder& b) { return chunk(b, full, bytes(31, 0)); }), Kind::Malformed},
      {"ack state 10",
       payload(7, [](Builder& b) {
         // The last argument is the state; the two zeros before it are the ack's progress numbers.
         return fb::CreateUpdateAck(b, b.CreateVector(bytes(32, 1)), b.CreateVector(bytes(32, 2)), 0, 0, 10).Union();
       }),
       Kind::InvalidPayload},
      {"ack rejection 34",
       payload(7, [](Builder& b) {
         // State 0 is accepted, which leaves rejection code 34 as the fault. The reject cases
         // below show 33 as the highest code accepted.
         return fb::CreateUpdateAck(b, b.CreateVector(bytes(32, 1)), b.CreateVector(bytes(32, 2)), 0, 0, 0, 34).Union();
       }),
       Kind::InvalidPayload},
      {"reject 0", payload(9, [](Builder& b) { return fb::CreateReject(b, 0).Union(); }), Kind::InvalidPayload},
      {"reject 34", payload(9, [](Builder& b) { return fb::CreateReject(b, 34).Union(); }), Kind::InvalidPayload},
      {"reject 33", payload(9, [](Builder& b) { return fb::CreateReject(b, 33).Union(); }), std::nullopt},
      {"manifest", manifest([](RawManifest&) {}), std::nullopt, true},
      {"manifest of the largest size",
       manifest([](RawManifest& m) { m.compressed_size = ARTIFACT_MAX_SIZE; m.total_chunks = 5'462; }), std::nullopt,
       true},
      {"manifest chunk size 49,151", manifest([](RawManifest& m) { m.chunk_size = 49'151; }),
       Kind::InvalidArtifactBounds, true},
      {"manifest chunk size 0", manifest([](RawManifest& m) { m.chunk_size = 0; }), Kind::InvalidArtifactBounds, true},
      {"manifest of 0 bytes", manifest([](RawManifest& m) { m.compressed_size = 0; m.total_chunks = 0; }),
       Kind::InvalidArtifactBounds, true},
      {"manifest unpacking too large", manifest([](RawManifest& m) { m.uncompressed_size = ARTIFACT_MAX_SIZE + 1; }),
       Kind::InvalidArtifactBounds, true},
      {"manifest chunk count off by one", manifest([](RawManifest& m) { m.total_chunks = 4; }),
       Kind::InvalidArtifactBounds, true},
      {"manifest with equal versions", manifest([](RawManifest& m) { m.expected = m.desired; }),
       Kind::InvalidReleaseVersion, true},
      {"manifest artifact kind 2", manifest([](RawManifest& m) { m.artifact_kind = 2; }), Kind::InvalidPayload, true},
      {"manifest compression absent", manifest([](RawManifest& m) { m.compression = 0; }), Kind::InvalidPayload, true},
      {"manifest admin not a point", manifest([&](RawManifest& m) { m.admin = not_a_point; }), Kind::InvalidIdentity,
       true},
      {"manifest hash of 31 bytes", manifest([](RawManifest& m) { m.hash.pop_back(); }), Kind::Malformed, true},
      {"manifest for another transfer", manifest([](RawManifest& m) { m.transfer_id = bytes(32, 0x99); }),
       Kind::InvalidPayload, true},
      {"manifest with a sequence",
       [&](RawBody& b) {
         // Applies the valid manifest first and breaks one field afterwards; the other way round,
         // the helper would overwrite the sequence again.
         manifest([](RawManifest&) {})(b);
         b.request_sequence = 1;
       },
       Kind::InvalidPayload, true},
      {"manifest without nonce",
       [&](RawBody& b) {
         manifest([](RawManifest&) {})(b);
         b.boot_nonce.reset();
       },
       Kind::InvalidPayload, true},
      {"manifest in the message domain",
       [&](RawBody& b) {
         manifest([](RawManifest&) {})(b);
         // The payload type fixes the domain: a manifest is refused in domain 1, and an info
         // request is refused in domain 2 by a case below.
         b.domain = 1;
       },
       Kind::InvalidDomain},
      {"manifest signed by the transport key", manifest([](RawManifest&) {}), Kind::UnauthorizedSigner},
      {"info request in the manifest domain", [](RawBody& b) { b.domain = 2; b.request_sequence = 0; },
       Kind::InvalidDomain},
  };
  for (const Case& c : cases) {
    // A new body for each case, so no change carries over to the next one.
    RawBody body(parties);
    c.change(body);
    const auto encoded_body = body.encode();
    const auto record = signed_record(encoded_body, c.signed_by_admin_key ? parties.admin_signing : parties.admin_transport);
    const auto decoded = codec::decode_signed_request(record);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a decoded value.
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << to_string(decoded.error());
      continue;
    }
    // Stops the whole test here, because reading error() below needs a failed result.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), *c.error) << c.name << ": " << debug_string(decoded.error());
    // The body decoder and the signing digest refuse the same bodies, except for the signer rule.
    if (*c.error != Kind::UnauthorizedSigner) {
      // Both calls get the body alone, with no signer to compare, so a wrong signer cannot show up
      // in them.
      EXPECT_EQ(codec::decode_management_body(encoded_body).error(), *c.error) << c.name;
      EXPECT_EQ(codec::management_body_signing_digest(encoded_body).error(), *c.error) << c.name;
    }
  }
}

// Covers the envelope around the body: size limits, file identifier, signer and signature. The
// body inside is valid, except in the cases that feed bytes which are no FlatBuffers buffer.
TEST(ManagementCodecTest, RecordRulesHaveTheirErrors) {
  const Parties parties;
  const auto body = RawBody(parties).encode();
  const auto& transport_key = parties.admin_transport.verifying_key().as_bytes();
  const std::vector<std::uint8_t> signer(transport_key.begin(), transport_key.end());
  // A signature that verifies, shared by the cases where the signer or the signature's length is
  // at fault.
  const auto good_signature = parties.admin_transport.sign(platform::blake3::hash(body));
  const std::vector<std::uint8_t> signature(good_signature.begin(), good_signature.end());
  const auto raw_signature = parties.admin_transport.sign(body);  // over the body, not its digest

  // A HostInfo answer followed by unreferenced filler.
  RawBody host_info(parties);
  host_info.payload_type = 2;
  host_info.payload = RawHostInfo{};
  // Filler after the record: the verifier accepts trailing bytes, the size limit does not.
  auto padded_to = [&](const std::vector<std::uint8_t>& body_bytes, std::size_t record_size) {
    auto record = signed_record(body_bytes, parties.admin_transport);
    // The signature covers the body bytes alone, so zeros after the record do not disturb it.
    // record_size must exceed the record's own length, or resize would cut the record short.
    record.resize(record_size, 0);
    return record;
  };
  // Still unpadded at this point; padded_to adds the filler to the finished record in the cases
  // below.
  const auto padded = host_info.encode();
  // Chunk records have a higher size limit than the 4,096 bytes of the others, since one full
  // chunk alone takes 49,152 bytes of data. The 60,000-byte case shows this.
  RawBody chunk_body(parties);
  chunk_body.payload_type = 5;
  const auto full = bytes(ARTIFACT_CHUNK_SIZE, 9);
  chunk_body.payload = [&](Builder& b) { return chunk(b, full, hash_of(full)); };

  std::vector<std::uint8_t> other_identifier = signed_record(body, parties.admin_transport);
  // FlatBuffers keeps the file identifier in bytes 4 to 7, after the 4-byte root offset. Changing
  // it leaves the rest of the record intact, and the decoder still answers Malformed.
  std::copy_n("KMVU", 4, other_identifier.begin() + 4);
  std::vector<std::uint8_t> garbage(64, 0xFF);
  // The identifier is right, but the root offset is 0xFFFFFFFF and points far outside the 64
  // bytes, so the buffer fails verification.
  std::copy_n("KMVM", 4, garbage.begin() + 4);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> record;
    std::optional<Kind> error;
  };
  // 65,537 is 64 KiB plus one byte; it gives Oversized even though the zeros are no record either.
  // Seven bytes end before the identifier does.
  const Case cases[] = {
      {"65,537 bytes", bytes(65'537, 0), Kind::Oversized},
      {"7 bytes", bytes(7, 0), Kind::Malformed},
      {"another identifier", other_identifier, Kind::Malformed},
      {"not a FlatBuffers record", garbage, Kind::Malformed},
      {"non-chunk record of 4,096 bytes", padded_to(padded, 4'096), std::nullopt},
      {"non-chunk record of 4,097 bytes", padded_to(padded, 4'097), Kind::Oversized},
      {"chunk record of 60,000 bytes", padded_to(chunk_body.encode(), 60'000), std::nullopt},
      {"signed over the raw body", raw_record(body, signer, {raw_signature.begin(), raw_signature.end()}),
       Kind::InvalidSignature},
      {"signed by a stranger", signed_record(body, parties.stranger), Kind::UnauthorizedTransport},
      {"signer of 31 bytes", raw_record(body, {signer.begin(), signer.end() - 1}, signature), Kind::Malformed},
      {"signature of 63 bytes", raw_record(body, signer, {signature.begin(), signature.end() - 1}), Kind::Malformed},
      {"signer not a point", raw_record(body, {NOT_A_POINT.begin(), NOT_A_POINT.end()}, signature),
       Kind::InvalidIdentity},
      {"body not a FlatBuffers buffer", signed_record(bytes(40, 0xEE), parties.admin_transport), Kind::Malformed},
  };
  for (const Case& c : cases) {
    const auto decoded = codec::decode_signed_request(c.record);
    if (!c.error) {
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << to_string(decoded.error());
      if (decoded) {
        // The filler after the record is kept in encoded, not trimmed.
        EXPECT_EQ(decoded->encoded, c.record) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), *c.error) << c.name << ": " << debug_string(decoded.error());
  }
  EXPECT_FALSE(codec::is_management_record(bytes(7, 0)));
  // Looks at the identifier alone, so true does not mean that the record decodes; the same bytes
  // are Malformed in the table above.
  EXPECT_TRUE(codec::is_management_record(garbage));
}

// The outer message and the nested manifest each name a host and a transport identity, and the
// encoder requires them to agree.
TEST(ManagementCodecTest, BeginUpdateNestsAManifestForThisHost) {
  const Parties parties;
  const ManagementBody begin = parties.message(BeginUpdate{parties.signed_manifest()});
  // Shows that the unchanged message encodes, so the refusals below come from the one thing each
  // of them changes.
  ASSERT_TRUE(codec::encode_signed_request(begin, parties.admin_transport).has_value());

  // The same manifest through another host or another transport identity.
  ManagementBody elsewhere = begin;
  // The stranger's key is a real curve point, so the identity itself is valid and the mismatch
  // with the manifest is what fails.
  elsewhere.host_identity = *HostIdentity::from_bytes(parties.stranger.verifying_key().as_bytes());
  EXPECT_EQ(codec::encode_signed_request(elsewhere, parties.admin_transport).error(), Kind::WrongTarget);
  ManagementBody relayed = begin;
  relayed.transport_identity = *TransportIdentity::from_bytes(parties.stranger.verifying_key().as_bytes());
  // Signed by the stranger because the signer has to match the transport identity just set. That
  // leaves the nested manifest as the only disagreement.
  EXPECT_EQ(codec::encode_signed_request(relayed, parties.stranger).error(), Kind::WrongTarget);

  // A message record where a manifest belongs.
  const auto message = codec::encode_signed_request(parties.message(InfoRequest{}), parties.admin_transport);
  // The nested bytes are a complete, correctly signed record, so the refusal comes from its
  // domain.
  EXPECT_EQ(codec::encode_signed_request(parties.message(BeginUpdate{message->encoded}), parties.admin_transport).error(),
            Kind::InvalidDomain);

  // A manifest of 4,097 bytes.
  std::vector<std::uint8_t> large = parties.signed_manifest();
  // Grows a valid manifest from below the limit of 4,096 bytes to one byte above it, so its
  // leading bytes stay a good record.
  large.resize(SIGNED_MANIFEST_MAX_BYTES + 1, 0);
  EXPECT_EQ(codec::encode_signed_request(parties.message(BeginUpdate{large}), parties.admin_transport).error(),
            Kind::Oversized);
}

// Encoding applies the body rules too, so a typed value that breaks one fails before anything is
// signed. assemble_signed_request takes a signature made elsewhere and has to check it as well.
TEST(ManagementCodecTest, EncodersRefuseWhatTheDecoderRefuses) {
  const Parties parties;
  HostInfo info;
  info.management_version = 2;
  EXPECT_EQ(codec::encode_management_body(parties.message(info)).error(), Kind::InvalidPayload);
  // Without a nonce the sequence has to be 0; 5 gives the same StaleBoot as the decoder's case at
  // sequence 1.
  EXPECT_EQ(codec::encode_management_body(parties.message(InfoRequest{}, std::nullopt, 5)).error(), Kind::StaleBoot);
  // parties.message puts the manifest in the message domain, which a manifest may not use.
  EXPECT_EQ(codec::encode_management_body(parties.message(ArtifactManifest(parties.manifest()))).error(),
            Kind::InvalidDomain);

  const auto body = *codec::encode_management_body(parties.message(InfoRequest{}));
  const auto digest = *codec::management_body_signing_digest(body);
  const auto& transport = parties.admin_transport.verifying_key().as_bytes();
  // Claims the transport key as signer, but the signature was made with another key, so
  // verification fails.
  EXPECT_EQ(codec::assemble_signed_request(body, transport, parties.stranger.sign(digest)).error(),
            Kind::InvalidSignature);
  // Here the signature does verify for the signer given. The refusal comes from comparing that
  // signer with the transport identity in the body.
  EXPECT_EQ(codec::assemble_signed_request(body, parties.stranger.verifying_key().as_bytes(),
                                           parties.stranger.sign(digest))
                .error(),
            Kind::UnauthorizedTransport);
  const auto assembled = codec::assemble_signed_request(body, transport, parties.admin_transport.sign(digest));
  ASSERT_TRUE(assembled.has_value());
  // The body must come through byte for byte, because the signature covers those exact bytes.
  EXPECT_EQ(assembled->body_bytes, body);

  // A non-chunk body that makes the record too large fails when assembled.
  std::vector<std::uint8_t> padded = body;
  // The signature below is made over the padded bytes, so it is valid. A body of 5,000 bytes alone
  // already exceeds the 4,096 allowed for a non-chunk record.
  padded.resize(5'000, 0);
  EXPECT_EQ(codec::assemble_signed_request(padded, transport,
                                           parties.admin_transport.sign(platform::blake3::hash(padded)))
                .error(),
            Kind::Oversized);
  // Zeros are no valid body either, so Oversized shows that the size is checked before the
  // contents.
  EXPECT_EQ(codec::decode_management_body(bytes(65'537, 0)).error(), Kind::Oversized);
}

// The target check compares a decoded manifest with the host and the transport identity that the
// caller expects, and hands out the manifest when both match.
TEST(ManagementCodecTest, ManifestTargetCheck) {
  const Parties parties;
  const auto manifest = *codec::decode_signed_request(parties.signed_manifest());
  const auto target = manifest.validate_manifest_target(parties.host_identity(), parties.transport_identity());
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->get(), parties.manifest());

  const auto stranger = parties.stranger.verifying_key().as_bytes();
  // One identity is wrong at a time, here and in the next check, so each comparison is shown to
  // count by itself.
  EXPECT_EQ(manifest.validate_manifest_target(*HostIdentity::from_bytes(stranger), parties.transport_identity()).error(),
            Kind::WrongTarget);
  EXPECT_EQ(manifest.validate_manifest_target(parties.host_identity(), *TransportIdentity::from_bytes(stranger)).error(),
            Kind::WrongTarget);

  const auto message = *codec::encode_signed_request(parties.message(InfoRequest{}), parties.admin_transport);
  // The identities match this message; it is refused for being in the message domain.
  EXPECT_EQ(message.validate_manifest_target(parties.host_identity(), parties.transport_identity()).error(),
            Kind::InvalidDomain);

  // The checks that the decoder already guarantees, on hand-made values.
  SignedManagementRequest other_signer = manifest;
  // The signer changes but the signature does not, and the answer is still UnauthorizedSigner: the
  // check compares the signer with the manifest's admin key.
  other_signer.signer = stranger;
  EXPECT_EQ(other_signer.validate_manifest_target(parties.host_identity(), parties.transport_identity()).error(),
            Kind::UnauthorizedSigner);
  SignedManagementRequest no_manifest = manifest;
  // The domain still says manifest, so this reaches the payload check, where the plain message
  // above stopped at InvalidDomain.
  no_manifest.body.payload = InfoRequest{};
  EXPECT_EQ(no_manifest.validate_manifest_target(parties.host_identity(), parties.transport_identity()).error(),
            Kind::InvalidPayload);
}

}  // namespace
}  // namespace relay_lib::vpn_management
