/*
 * Tests the full path from a mined block to a packed envelope and back. Packager::pack_block and
 * pack_with_ttl produce the bytes; unpack_verified checks envelope, author, signatures and proof,
 * while unpack returns an owned result and can be told to parse only. Two blocks, one with a route
 * and one without, are mined once and shared, so a test that needs a damaged block works on a
 * copy. The final tests compare the computed size bound for routed packets with the size actually
 * packed.
 */
#include "relay_lib/api/packager.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace relay_lib::api {
namespace packager_test {

using test::Bytes;
using test::EnvelopeSpec;

const crypto::SigningKey SIGNER = test::key_from_byte(1);
const crypto::SigningKey OTHER = test::key_from_byte(2);
// Constants in one source are initialised from top to bottom, so this must stay below SIGNER.
const std::string SIGNER_TEXT = test::key_text(SIGNER);

// Mined on first use and then shared by the tests. The first route entry, A1 A2, is the one that
// reappears as circuit_hop.
const block::MinedBlock& routed_block() {
  static const block::MinedBlock mined = test::mine(test::sample_block(SIGNER_TEXT, {{0xA1, 0xA2}, {0xB1}}));
  return mined;
}
const block::MinedBlock& unrouted_block() {
  static const block::MinedBlock mined = test::mine(test::sample_block(SIGNER_TEXT));
  return mined;
}

TEST(PackBlock, SignsAndUnpacksWithCommandAndRouting) {
  // For a block with a good proof, trusting it or checking it again must give an equally valid
  // envelope.
  for (bool trust_mined : {true, false}) {
    auto packed = Packager::pack_block(SIGNER, trust_mined, routed_block(), "dropped target", 3, false, 60);
    ASSERT_TRUE(packed.has_value()) << to_string(packed.error());
    auto verified = Packager::unpack_verified(*packed);
    ASSERT_TRUE(verified.has_value()) << to_string(verified.error());
    EXPECT_EQ(verified->fields.pub_key, SIGNER_TEXT);
    EXPECT_EQ(verified->fields.target, std::nullopt) << "a routed block drops the target";
    ASSERT_TRUE(verified->fields.circuit_hop.has_value());
    EXPECT_TRUE(std::ranges::equal(*verified->fields.circuit_hop, Bytes{0xA1, 0xA2}));
    EXPECT_EQ(verified->fields.cmd, 3);
    EXPECT_EQ(verified->fields.ttl, 60);
    // The caller passes only the command number; the packer adds the signer's key text and the
    // command signature itself.
    EXPECT_EQ(verified->fields.cpub, SIGNER_TEXT);
    EXPECT_EQ(verified->command, CommandSignatureVerdict::Valid);
    EXPECT_EQ(verified->signer, SIGNER.verifying_key());
    // The signed digest covers the serialized block, so serializing the same block again must give
    // the same bytes.
    EXPECT_EQ(verified->block_digest, platform::blake3::hash(test::serialized(routed_block().block)));

    UnpackedData owned = verified->into_owned();
    EXPECT_TRUE(owned.verified);
    EXPECT_EQ(owned.command_verified, true);
    // The owning variant has to agree with the verified view in every field, including both
    // verification results.
    EXPECT_EQ(Packager::unpack(*packed, false), owned);
  }

  // Without a route the target is kept. Without a command the command result is empty, which is
  // different from false.
  auto unrouted = Packager::pack_with_ttl(SIGNER, unrouted_block(), "target", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(unrouted.has_value()) << to_string(unrouted.error());
  auto read = Packager::unpack(*unrouted, false);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(read->target, "target");
  EXPECT_EQ(read->circuit_hop, std::nullopt);
  EXPECT_EQ(read->command_verified, std::nullopt);
  EXPECT_EQ(read->csig, std::nullopt);
}

TEST(PackBlock, ClampsTheTimeToLive) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::optional<std::int32_t> written;
  };
  // The cap is 172,800, which is itself allowed: 172,801 comes back as 172,800, while 0 is left
  // out like a missing value. The largest unsigned value would become -1 in the signed field if it
  // were not cut down first.
  for (auto [given, written] : {Case{std::nullopt, std::nullopt}, Case{0, std::nullopt}, Case{172'800, 172'800},
                                Case{172'801, 172'800}, Case{std::numeric_limits<std::uint32_t>::max(), 172'800}}) {
    auto packed = Packager::pack_block(SIGNER, true, unrouted_block(), std::nullopt, std::nullopt, false, given);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(SerializedDataRef::from_bytes(*packed)->ttl, written);
  }
}

TEST(PackBlock, UnsignedEnvelopeCarriesTheAuthorWithoutSignature) {
  // OTHER is not the author, but without signing the key is not held against the block, and the
  // envelope carries the author's text instead.
  auto packed = Packager::pack_block(OTHER, false, routed_block(), std::nullopt, std::nullopt, true, 5);
  ASSERT_TRUE(packed.has_value()) << to_string(packed.error());
  auto fields = SerializedDataRef::from_bytes(*packed);
  EXPECT_EQ(fields->pub_key, SIGNER_TEXT);
  EXPECT_TRUE(fields->sig.empty());
  EXPECT_EQ(fields->ttl, 5);
  // Packing without a signature succeeds; the normal unpack then refuses the envelope because of
  // its empty signature.
  EXPECT_EQ(to_string(Packager::unpack(*packed, false).error()),
            "Invalid signature length: expected 64, got 0");
}

TEST(PackBlock, RefusalsInCheckOrder) {
  // Here record and block carry the same wrong nonce, so only a check of the proof can notice it.
  // In stale_proof the two nonces differ by one, which the trusted path notices without checking
  // the proof.
  block::MinedBlock wrong_nonce = test::with_wrong_nonce(unrouted_block());
  block::MinedBlock stale_proof = unrouted_block();
  stale_proof.nonce += 1;  // the serialization no longer carries the mined proof
  // Key and block are held by reference, so they must outlive the table; they are constants,
  // shared statics or locals declared above it.
  struct Case {
    std::string name;
    const crypto::SigningKey& key;
    bool trust_mined;
    const block::MinedBlock& block;
    std::optional<std::uint16_t> command;
    bool unsigned_envelope;
    std::string error;
  };
  // The rows pair each refusal with the trust setting that reaches it: the wrong nonce with
  // checking on, the stale proof with trust on.
  const std::vector<Case> cases = {
      {"command without signing", SIGNER, true, unrouted_block(), 1, true, "command envelopes cannot skip signing"},
      {"another author", OTHER, true, unrouted_block(), std::nullopt, false,
       "block author does not match envelope signer"},
      {"wrong nonce, checked", SIGNER, false, wrong_nonce, std::nullopt, false,
       "signed block does not contain valid proof-of-work"},
      {"stale proof, trusted", SIGNER, true, stale_proof, std::nullopt, false,
       "serialized block does not match its mined proof"},
  };
  for (const auto& c : cases) {
    auto packed = Packager::pack_block(c.key, c.trust_mined, c.block, std::nullopt, c.command, c.unsigned_envelope,
                                       std::nullopt);
    ASSERT_FALSE(packed.has_value()) << c.name;
    EXPECT_EQ(to_string(packed.error()), c.error) << c.name;
  }
}

// The mined block with its data grown until its serialization reaches at least `size`
// bytes. The trusted pack compares the serialization with the block, not the proof, so
// the grown block still packs.
block::MinedBlock grown_to(std::size_t size) {
  block::MinedBlock mined = unrouted_block();
  // The first step leaves 400 bytes for the other fields, so size must be above 400; for 1,048,576
  // it gives 1,048,176 data bytes. The next step measures the result and moves to about 8 bytes
  // below the goal. The last few bytes are added singly, because each try serializes the whole
  // block again.
  mined.block.data.resize(size - 400, 7);
  mined.block.data.resize(mined.block.data.size() + size - test::serialized(mined.block).size() - 8, 7);
  while (test::serialized(mined.block).size() < size) mined.block.data.push_back(7);
  return mined;
}

TEST(PackBlock, BlockSizeLimit) {
  auto at_limit = grown_to(MAX_SERIALIZED_BLOCK_BYTES);
  // The limit is inclusive. If the helper overshot, the test would say nothing about the limit, so
  // the exact size is asserted first.
  ASSERT_EQ(test::serialized(at_limit.block).size(), MAX_SERIALIZED_BLOCK_BYTES);
  auto packed = Packager::pack_block(SIGNER, true, at_limit, std::nullopt, std::nullopt, false, std::nullopt);
  EXPECT_TRUE(packed.has_value()) << to_string(packed.error());

  // Finished buffers are padded to 8 bytes, so the next size up is 1,048,584.
  auto over = grown_to(MAX_SERIALIZED_BLOCK_BYTES + 1);
  // Measured instead of assumed, because the message must quote the real size of the refused
  // block.
  const std::size_t over_size = test::serialized(over.block).size();
  auto refused = Packager::pack_block(SIGNER, true, over, std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()),
            "Serialized block exceeds maximum size: " + std::to_string(over_size) + " > 1048576 bytes");
}

TEST(UnpackVerified, RefusalsInCheckOrder) {
  const Bytes block_bytes = test::serialized(unrouted_block().block);
  // The envelope signature made over these bytes is valid, so only the proof is wrong.
  const Bytes wrong_nonce_bytes = test::serialized(test::with_wrong_nonce(unrouted_block()).block);
  const std::string long_key(80, 'k');
  // The long key is also the block's author. Otherwise the author check would refuse first and the
  // key would not be parsed.
  const Bytes long_key_block = test::serialized(test::mine(test::sample_block(long_key)).block);
  const std::string other_text = test::key_text(OTHER);
  // Made for command 4; the row that sends command 5 reuses it.
  const Bytes good_csig = test::command_signature(SIGNER, block_bytes, 4);
  const Bytes other_csig = test::command_signature(OTHER, block_bytes, 4);
  const std::string command_refused = "command signature is missing, invalid, or unexpected";
  // Both expected messages come from the key parser, so its wording is not repeated here.
  const std::string parse_error =
      crypto::to_string(crypto::AsymCrypt::verifying_key_from_string("x").error());
  const std::string long_key_error =
      crypto::to_string(crypto::AsymCrypt::verifying_key_from_string(long_key).error());

  struct Case {
    std::string name;
    Bytes envelope;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // SIGNER signs every envelope, whatever pub_key claims.
  auto signed_by = [&](EnvelopeSpec spec) { return spec.write(SIGNER); };
  // The rows follow the order of the checks. Where a row has two faults, the expected message
  // shows which check runs first: the row naming another key also has a signature that does not
  // fit it, yet reports the author, and the row with a wrong signature and a wrong nonce reports
  // the signature. In the row with 80 characters only the first 50 appear in the message.
  const std::vector<Case> cases = {
      {"not an envelope", Bytes{1, 2, 3}, "Serializer error: FlatBuffer envelope error: "},
      {"session proofs", test::with_session_authentication(SIGNER_TEXT),
       "Serializer error: session-authenticated envelope requires session validation"},
      {"not a block", signed_by({.pub_key = SIGNER_TEXT, .data = {1, 2, 3}}), "FlatBuffer block error: "},
      {"author differs", signed_by({.pub_key = other_text, .data = block_bytes}),
       "block author does not match envelope signer"},
      {"unparsable key of 80 characters", signed_by({.pub_key = long_key, .data = long_key_block}),
       "Failed to parse public key '" + std::string(50, 'k') + "': " + long_key_error},
      {"63-byte signature", signed_by({.pub_key = SIGNER_TEXT, .data = block_bytes, .sig = Bytes(63, 0)}),
       "Invalid signature length: expected 64, got 63"},
      {"wrong signature and wrong nonce",
       signed_by({.pub_key = SIGNER_TEXT, .data = wrong_nonce_bytes, .sig = Bytes(64, 0)}),
       "Invalid envelope signature"},
      {"cpub without command", signed_by({.pub_key = SIGNER_TEXT, .data = block_bytes, .cpub = SIGNER_TEXT}),
       command_refused},
      {"command without csig", signed_by({.pub_key = SIGNER_TEXT, .data = block_bytes, .cmd = 4, .cpub = SIGNER_TEXT}),
       command_refused},
      {"cpub unparsable",
       signed_by({.pub_key = SIGNER_TEXT, .data = block_bytes, .cmd = 4, .csig = good_csig, .cpub = "x"}),
       parse_error},
      {"csig 63 bytes",
       signed_by({.pub_key = SIGNER_TEXT, .data = block_bytes, .cmd = 4, .csig = Bytes(63, 1), .cpub = SIGNER_TEXT}),
       "Invalid csig length"},
      {"cpub of another key",
       signed_by({.pub_key = SIGNER_TEXT, .data = block_bytes, .cmd = 4, .csig = other_csig, .cpub = other_text}),
       command_refused},
      {"csig for another command",
       signed_by({.pub_key = SIGNER_TEXT, .data = block_bytes, .cmd = 5, .csig = good_csig, .cpub = SIGNER_TEXT}),
       command_refused},
      {"wrong nonce", signed_by({.pub_key = SIGNER_TEXT, .data = wrong_nonce_bytes}),
       "signed block does not contain valid proof-of-work"},
  };
  for (const auto& c : cases) {
    auto verified = Packager::unpack_verified(c.envelope);
    ASSERT_FALSE(verified.has_value()) << c.name;
    // Parser messages have a tail that is not fixed here, so only the part up to the colon is
    // compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(api::to_string(verified.error()).starts_with(c.error))
          << c.name << ": " << api::to_string(verified.error());
    } else {
      EXPECT_EQ(to_string(verified.error()), c.error) << c.name;
    }
  }
  // The same spec without a fault is accepted, so the refusals above come from what each row
  // changed.
  EXPECT_TRUE(Packager::unpack_verified(signed_by({.pub_key = SIGNER_TEXT, .data = block_bytes})).has_value());
}

TEST(UnpackVerified, CeilingRefusesClaimsAboveIt) {
  Bytes envelope = EnvelopeSpec{.pub_key = SIGNER_TEXT, .data = test::serialized(unrouted_block().block)}.write(SIGNER);
  const pow::Difficulty& claim = unrouted_block().block.difficulty;
  // The ceiling equals the block's own claim, which shows that a claim equal to the ceiling
  // passes. Lowering either number by one must refuse it.
  const pow::CheckCeiling exact{claim.integer_work(), claim.hash_cost()};
  EXPECT_TRUE(Packager::unpack_verified_within(envelope, exact).has_value());
  auto refused =
      Packager::unpack_verified_within(envelope, pow::CheckCeiling{exact.work - 1, exact.hash_cost});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()), "claimed proof-of-work " + pow::to_decimal(exact.work) +
                                            " exceeds the receive ceiling " +
                                            pow::to_decimal(exact.work - 1));
  // With a hash cost of 0 there is no lower ceiling to try.
  if (exact.hash_cost > 0) {
    refused = Packager::unpack_verified_within(envelope, pow::CheckCeiling{exact.work, exact.hash_cost - 1});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()),
              "claimed proof-of-work hash cost " + std::to_string(exact.hash_cost) +
                  " exceeds the receive ceiling " + std::to_string(exact.hash_cost - 1));
  }
  // A proof the ceiling lets through is still checked.
  const pow::CheckedProof failed{unrouted_block().hash, unrouted_block().nonce, false};
  // The envelope's real proof was accepted above, so this refusal can only come from the failed
  // result passed in: a supplied result is used in place of a new check.
  refused = Packager::unpack_verified_within(envelope, exact, &failed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(api::to_string(refused.error()), "signed block does not contain valid proof-of-work");
}

TEST(Unpack, ParseOnlyChecksNothingButTheEnvelope) {
  // Nothing here would pass the full check: the key text is no key, the data is no block and the
  // signature is all zeros.
  Bytes envelope = EnvelopeSpec{.pub_key = "anyone", .data = {1, 2}, .sig = Bytes(64, 0), .cmd = 2}.write(SIGNER);
  auto parsed = Packager::unpack(envelope, true);
  ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
  // In parse-only mode this flag is set without a signature check, so it tells a caller only that
  // the envelope could be read. The command result stays empty even though a command is present.
  EXPECT_TRUE(parsed->verified);
  EXPECT_EQ(parsed->command_verified, std::nullopt);
  EXPECT_EQ(parsed->pub_key, "anyone");
  EXPECT_TRUE(to_string(Packager::unpack(Bytes{1}, true).error())
                  .starts_with("Serializer error: FlatBuffer envelope error: "));
}

TEST(SignedRoutedPacketSizeBound, RouteChecksAndBound) {
  auto with_route = [](std::vector<Bytes> route) { return test::sample_block(SIGNER_TEXT, std::move(route)); };
  struct Case {
    std::string name;
    block::Block block;
    std::string error;
  };
  // An empty first entry counts as no outer hop, even if later ones are filled. Seven entries are
  // one more than the six accepted below. In the last row the data alone fills the limit, so the
  // remaining fields push the block over it. None of these blocks is mined, because the route and
  // size are judged without a proof.
  const std::vector<Case> cases = {
      {"no route", with_route({}), "signed routed packet has no outer hop"},
      {"empty first entry", with_route({{}, {1}}), "signed routed packet has no outer hop"},
      {"seven entries", with_route(std::vector<Bytes>(7, Bytes{1})), "signed routed packet exceeds the route length limit"},
      {"raw payload over the wire limit", test::sample_block(SIGNER_TEXT, {{1}}, Bytes(MAX_WIRE_PAYLOAD_BYTES, 0)),
       "signed routed packet raw payload exceeds the wire size limit"},
  };
  for (const auto& c : cases) {
    auto bound = Packager::signed_routed_packet_size_bound_without_command(c.block);
    ASSERT_FALSE(bound.has_value()) << c.name;
    EXPECT_EQ(to_string(bound.error()), c.error) << c.name;
  }

  // One and six entries are the two ends of the accepted route length.
  for (std::size_t entries : {1u, 6u}) {
    std::vector<Bytes> route(entries, Bytes(40, 0xEE));
    block::MinedBlock mined = test::mine(test::sample_block(SIGNER_TEXT, route, Bytes(1500, 3)));
    auto bound = Packager::signed_routed_packet_size_bound_without_command(mined.block);
    ASSERT_TRUE(bound.has_value()) << to_string(bound.error());
    auto packed = Packager::pack_block(SIGNER, true, mined, std::nullopt, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(packed.has_value());
    // The bound may be larger than the packet but not smaller, so that a caller can rely on it
    // before packing.
    EXPECT_GE(*bound, packed->size()) << entries << " entries";
  }
}

// The writer pads the block to a 16-byte boundary wherever the other fields leave it, so
// the bound must hold for every shape of block, not just the usual ones.
TEST(SignedRoutedPacketSizeBound, NeverBelowThePackedSize) {
  // The fixed seed repeats the same shapes on each run with one standard library; the
  // distribution's results may differ between libraries.
  std::mt19937 random(20240611);
  auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  struct Shape {
    std::vector<std::size_t> entry_lens;
    std::size_t data_len, prev_hash_len;
    bool signature, normal;
  };
  // Six one-byte entries and one byte of data once packed to 2 bytes above the bound.
  std::vector<Shape> shapes = {{std::vector<std::size_t>(6, 1), 1, 32, false, false}};
  for (int i = 0; i < 1500; ++i) {
    // At least one entry of at least one byte, since a route without an outer hop has no bound.
    std::vector<std::size_t> entry_lens(pick(1, MAX_ROUTE_ENTRIES));
    for (std::size_t& len : entry_lens) len = pick(1, 40);
    // Values in braces are evaluated from left to right, so the draws keep a fixed order. About
    // half the shapes carry a signature and one in eight uses the normal difficulty.
    shapes.push_back({entry_lens, pick(0, 96), pick(0, 40), pick(0, 1) == 1, pick(0, 7) == 0});
  }
  for (const Shape& shape : shapes) {
    std::vector<Bytes> route;
    for (std::size_t len : shape.entry_lens) route.emplace_back(len, 0xEE);
    block::Block block = test::sample_block(SIGNER_TEXT, std::move(route), Bytes(shape.data_len, 3));
    // These fields are changed before mining, so the nonce is found for the block in its final
    // form.
    block.prev_hash = Bytes(shape.prev_hash_len, 0x11);
    if (shape.signature) block.signature = Bytes(crypto::SIGNATURE_LEN, 0x22);
    if (shape.normal) block.difficulty = pow::MINIMUM_NORMAL_DIFFICULTY;
    const block::MinedBlock mined = test::mine(std::move(block));
    auto bound = Packager::signed_routed_packet_size_bound_without_command(mined.block);
    ASSERT_TRUE(bound.has_value()) << to_string(bound.error());
    auto packed = Packager::pack_block(SIGNER, true, mined, std::nullopt, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(packed.has_value()) << to_string(packed.error());
    // Stops at the first shape that breaks the bound and prints its measurements, from which the
    // case can be added to the fixed list above.
    ASSERT_GE(*bound, packed->size()) << shape.entry_lens.size() << " entries, data " << shape.data_len << ", prev_hash "
                                      << shape.prev_hash_len << ", signature " << shape.signature << ", normal "
                                      << shape.normal;
  }
}

}  // namespace packager_test
}  // namespace relay_lib::api
