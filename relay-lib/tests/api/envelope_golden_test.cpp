// Envelopes and command signatures written by independent code (tools/golden/records.py):
// our readers accept them and our writers produce the same bytes.

#include <gtest/gtest.h>

#include "records_vectors.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/labels.hpp"

namespace relay_lib::api {
namespace {

using relay_lib::test::record_bytes;
using relay_lib::test::records_vectors;
using Bytes = std::vector<std::uint8_t>;

// The seed must decode to at least 32 bytes, because the fixed-size span takes that many from its
// start.
crypto::SigningKey key_of(const nlohmann::json& v) {
  Bytes seed = record_bytes(v["seed"]);
  return crypto::SigningKey::from_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// A JSON null stands for a field the envelope does not carry, which is kept apart from a field
// holding zero.
template <class T>
std::optional<T> optional_of(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

TEST(EnvelopeGolden, CommandSignatureLabel) {
  EXPECT_EQ(labels::ENVELOPE_COMMAND_SIGNATURE, records_vectors()["command_signature_label"].get<std::string>());
}

TEST(EnvelopeGolden, UnpackedWithEveryCheck) {
  for (const auto& v : records_vectors()["envelopes"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Bytes envelope = record_bytes(v["envelope"]);
    auto verified = Packager::unpack_verified(envelope);
    // The checks below dereference the result, so a refusal has to end the test here; the trace
    // names the envelope.
    ASSERT_TRUE(verified.has_value()) << api::to_string(verified.error());
    EXPECT_EQ(verified->fields.pub_key, v["key_text"].get<std::string>());
    EXPECT_EQ(crypto::AsymCrypt::verifying_key_to_string(verified->signer), v["key_text"].get<std::string>());
    EXPECT_EQ(Bytes(verified->block_digest.begin(), verified->block_digest.end()), record_bytes(v["block_digest"]));
    EXPECT_EQ(verified->fields.cmd, optional_of<std::uint16_t>(v["cmd"]));
    EXPECT_EQ(verified->fields.ttl, optional_of<std::int32_t>(v["ttl"]));
    EXPECT_EQ(verified->command,
              v["cmd"].is_null() ? CommandSignatureVerdict::None : CommandSignatureVerdict::Valid);
    // The command digest is derived from the block digest and the command number, so it exists
    // only for envelopes with a command.
    if (!v["cmd"].is_null()) {
      auto digest = Serializer::command_signature_digest_from_block_digest(verified->block_digest,
                                                                          v["cmd"].get<std::uint16_t>());
      EXPECT_EQ(Bytes(digest.begin(), digest.end()), record_bytes(v["command_digest"]));
    }
    // The same verdict must come out of the step-by-step path: parse, verify the envelope
    // signature, then the command signature. Comparing the result with a plain verdict also fails
    // if it holds an error.
    auto plain = EnvelopeRef::from_bytes(envelope);
    ASSERT_TRUE(plain.has_value());
    auto signature_checked = plain->verify();
    ASSERT_TRUE(signature_checked.has_value());
    EXPECT_EQ(signature_checked->verify_command_signature(),
              v["cmd"].is_null() ? CommandSignatureVerdict::None : CommandSignatureVerdict::Valid);
  }
}

TEST(EnvelopeGolden, PackerWritesTheSameBytes) {
  for (const auto& v : records_vectors()["envelopes"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto block = block::Block::from_bytes(record_bytes(v["block"]));
    ASSERT_TRUE(block.has_value()) << block::to_string(block.error());
    // No mining happens here: the record is put together from the stored nonce and a freshly
    // computed hash, with 0 standing in when the block has no nonce.
    block::MinedBlock mined{*block, block->nonce.value_or(0), block->compute_hash(), std::nullopt};
    std::optional<std::string> target = optional_of<std::string>(v["target"]);
    // The view borrows the text held by target, which therefore has to live until the envelope is
    // packed.
    std::optional<std::string_view> target_view;
    if (target) target_view = *target;
    auto packed = Packager::pack_with_ttl(key_of(v), mined, target_view, optional_of<std::uint16_t>(v["cmd"]), false,
                                          optional_of<std::uint32_t>(v["ttl"]));
    ASSERT_TRUE(packed.has_value()) << to_string(packed.error());
    // Equality to the last byte is possible because Ed25519 signing uses no randomness: the same
    // key and message give the same signature.
    EXPECT_EQ(*packed, record_bytes(v["envelope"]));
  }
}

}  // namespace
}  // namespace relay_lib::api
