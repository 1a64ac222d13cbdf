// Session envelopes written by independent code (tools/golden/records.py).

#include <gtest/gtest.h>

#include "records_vectors.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::api {
namespace {

using relay_lib::test::record_bytes;
using Bytes = std::vector<std::uint8_t>;

std::vector<SessionProof> proofs_of(const nlohmann::json& list) {
  std::vector<SessionProof> proofs;
  for (const auto& p : list) {
    SessionProof proof;
    Bytes id = record_bytes(p["session_id"]), tag = record_bytes(p["tag"]);
    std::copy(id.begin(), id.end(), proof.session_id.begin());
    std::copy(tag.begin(), tag.end(), proof.tag.begin());
    proof.sequence = p["sequence"].get<std::uint64_t>();
    proofs.push_back(proof);
  }
  return proofs;
}

TEST(SessionEnvelopeGolden, ReadAndWrittenAlike) {
  for (const auto& v : relay_lib::test::records_vectors()["session_envelopes"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Bytes bytes = record_bytes(v["envelope"]);
    const std::vector<SessionProof> proofs = proofs_of(v["proofs"]);
    const bool first_hop = v["target"].is_null();

    auto read = SessionEnvelopeRef::from_bytes(bytes);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    ASSERT_TRUE(read->has_value());
    const SessionEnvelopeRef& ref = **read;
    EXPECT_EQ(ref.owner_text(), v["owner"].get<std::string>());
    EXPECT_EQ(Bytes(ref.block().begin(), ref.block().end()), record_bytes(v["block"]));
    EXPECT_EQ(Bytes(ref.block_digest().begin(), ref.block_digest().end()), record_bytes(v["block_digest"]));
    auto iter = ref.proofs();
    for (const auto& proof : proofs) EXPECT_EQ(iter.next()->value(), proof);
    EXPECT_EQ(ref.endpoint_proof(), proofs.back());
    if (first_hop) {
      EXPECT_TRUE(ref.validate_recipient_stage(RelayStage{0}));
    } else {
      EXPECT_TRUE(ref.validate_recipient_stage(EndpointStage{v["target"].get_ref<const std::string&>()}));
    }

    SessionEnvelope envelope{v["owner"].get<std::string>(), record_bytes(v["block"]), proofs, std::nullopt,
                             std::nullopt};
    if (first_hop) {
      auto built = SessionEnvelope::for_first_hop(*crypto::AsymCrypt::verifying_key_from_string(envelope.owner),
                                                  envelope.block, proofs);
      ASSERT_TRUE(built.has_value()) << to_string(built.error());
      envelope = *built;
      EXPECT_EQ(envelope.circuit_hop, record_bytes(v["circuit_hop"]));
    } else {
      envelope.target = v["target"].get<std::string>();
    }
    auto written = envelope.serialize();
    ASSERT_TRUE(written.has_value()) << to_string(written.error());
    EXPECT_EQ(Bytes(written->as_slice().begin(), written->as_slice().end()), bytes);
  }
}

}  // namespace
}  // namespace relay_lib::api
