/*
 * Tests how envelopes are written, read back and verified. Bytes come from Serializer directly or
 * from EnvelopeSpec::write, and go through SerializedDataRef, which shows the fields as stored, or
 * through EnvelopeRef, which applies its own rule to a negative TTL. EnvelopeRef::verify then
 * checks the signature over the BLAKE3 digest of the data, and only its result offers
 * verify_command_signature. SIGNER signs the envelopes built from a spec, while OTHER supplies
 * keys and signatures that are well formed but belong to someone else.
 */
#include "relay_lib/api/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "platform/base64.hpp"
#include "relay_lib/schema/envelope_generated.h"

namespace relay_lib::api {
namespace envelope_test {

using test::Bytes;
using test::EnvelopeSpec;

const crypto::SigningKey SIGNER = test::key_from_byte(1);
const crypto::SigningKey OTHER = test::key_from_byte(2);

// The signer's key in the standard base64 alphabet: another text for the same key.
std::string standard_alphabet_text(const crypto::SigningKey& key) {
  std::string text = test::key_text(key);
  // The two alphabets differ only in these two characters, so text without them comes back
  // unchanged.
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return text;
}

TEST(Serializer, ZeroCommandAndTtlAreNotWritten) {
  // Command 0 and TTL 0 are passed as present values, yet must read back as absent.
  auto envelope = Serializer::serialize_data_with_pk_str_and_circuit_owned(
      "author", Bytes(64, 9), Bytes{1, 2, 3}, std::nullopt, CommandPart{std::nullopt, std::nullopt, 0}, 0, {});
  // A separate copy is needed because into_vec below consumes the envelope.
  Bytes bytes(envelope.as_slice().begin(), envelope.as_slice().end());
  // The check goes to the table's field index, since an accessor returns the default for a missing
  // field and could not tell it from a stored zero. Generated types inherit Table privately, hence
  // the reinterpret_cast.
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(flatbuffers::GetRoot<korvanemesh::wire::Envelope>(
      bytes.data()));
  // An offset of 0 means the field is not in the table.
  EXPECT_EQ(table->GetOptionalFieldOffset(korvanemesh::wire::Envelope::VT_CMD), 0);
  EXPECT_EQ(table->GetOptionalFieldOffset(korvanemesh::wire::Envelope::VT_TTL), 0);
  EXPECT_EQ(std::move(envelope).into_vec(), bytes) << "into_vec holds exactly the envelope bytes";

  auto read = SerializedDataRef::from_bytes(bytes);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(read->pub_key, "author");
  EXPECT_EQ(read->cmd, std::nullopt);
  EXPECT_EQ(read->ttl, std::nullopt);
  EXPECT_EQ(read->target, std::nullopt);
  EXPECT_EQ(read->csig, std::nullopt);
  EXPECT_EQ(read->circuit_proof, std::nullopt);
}

TEST(Serializer, EveryFieldRoundTripsThroughTheOwnedCopy) {
  // Every byte list has its own content, so two fields swapped on the way would show up.
  const Bytes hop = {0xAA, 0xBB}, proof = {0xCC}, csig(64, 3);
  // The signature is just 64 filler bytes: this layer stores and returns it without checking it.
  // The TTL of -5 also survives here.
  auto envelope = Serializer::serialize_data_with_pk_str_and_circuit_owned(
      "author", Bytes(64, 9), Bytes{1, 2, 3}, "target", CommandPart{csig, "cpub", 7}, -5, CircuitPart{hop, proof});
  auto read = SerializedDataRef::from_bytes(envelope.as_slice());
  ASSERT_TRUE(read.has_value());
  UnpackedData owned = read->into_owned();
  // Nothing was verified on this path, so the last two members stay false and empty.
  UnpackedData expected{"author", Bytes(64, 9), Bytes{1, 2, 3}, "target", 7, csig, "cpub", -5, hop, proof, false, {}};
  EXPECT_EQ(owned, expected);
}

TEST(EnvelopeReaders, RefuseWhatIsNotAPlainEnvelope) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string text_prefix;
  };
  // Three bytes cannot even hold the four-byte root offset. In the second case that offset is ff
  // ff 00 00 in little-endian order, 65,535, far beyond the 12 bytes given.
  const std::vector<Case> cases = {
      {"three bytes", Bytes{1, 2, 3}, "FlatBuffer envelope error: "},
      {"root outside", Bytes{0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "FlatBuffer envelope error: "},
      {"session proofs", test::with_session_authentication(test::key_text(SIGNER)), "session-authenticated envelope requires session validation"},
  };
  for (const auto& c : cases) {
    // Both EnvelopeRef readers must refuse in the same way; they differ only in how they treat the
    // TTL.
    for (auto reader : {&EnvelopeRef::from_bytes, &EnvelopeRef::from_bytes_with_nonnegative_ttl}) {
      auto read = reader(c.bytes);
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_TRUE(api::to_string(read.error()).starts_with(c.text_prefix))
          << c.name << ": " << api::to_string(read.error());
    }
    EXPECT_FALSE(SerializedDataRef::from_bytes(c.bytes).has_value()) << c.name;
  }
}

// One stored value, -5, is read in three ways: the lenient reader drops it, the raw reader returns
// it, and the strict reader refuses the envelope.
TEST(EnvelopeReaders, NegativeTtl) {
  Bytes bytes = EnvelopeSpec{.pub_key = "a", .data = {1}, .ttl = -5}.write(SIGNER);
  auto lenient = EnvelopeRef::from_bytes(bytes);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->fields().ttl, std::nullopt);
  EXPECT_EQ(SerializedDataRef::from_bytes(bytes)->ttl, -5);
  EXPECT_EQ(to_string(EnvelopeRef::from_bytes_with_nonnegative_ttl(bytes).error()), "negative envelope TTL");
  Bytes positive = EnvelopeSpec{.pub_key = "a", .data = {1}, .ttl = 30}.write(SIGNER);
  EXPECT_EQ(EnvelopeRef::from_bytes_with_nonnegative_ttl(positive)->fields().ttl, 30);
}

TEST(EnvelopeVerify, ChecksTheSignatureOverTheBlockDigest) {
  const Bytes data = {5, 6, 7, 8, 9};
  const std::string text = test::key_text(SIGNER);
  // A real signature by the right key, but over the data itself instead of its digest, so it must
  // be refused.
  auto raw_signature = SIGNER.sign(data);
  struct Case {
    std::string name;
    EnvelopeSpec spec;
    bool accepted;
  };
  // Each row after the first changes one thing in the valid spec. In the last one SIGNER still
  // signs, but the envelope names OTHER.
  const std::vector<Case> cases = {
      {"valid", {.pub_key = text, .data = data}, true},
      {"63-byte signature", {.pub_key = text, .data = data, .sig = Bytes(63, 0)}, false},
      {"signature over the raw bytes",
       {.pub_key = text, .data = data, .sig = Bytes(raw_signature.begin(), raw_signature.end())}, false},
      {"unparsable key", {.pub_key = "not a key", .data = data}, false},
      {"another key's text", {.pub_key = test::key_text(OTHER), .data = data}, false},
  };
  for (const auto& c : cases) {
    const Bytes bytes = c.spec.write(SIGNER);
    auto envelope = EnvelopeRef::from_bytes(bytes);
    // Parsing accepts all of these, even the 63-byte signature and the unreadable key; the refusal
    // has to come from verify.
    ASSERT_TRUE(envelope.has_value()) << c.name;
    auto verified = envelope->verify();
    EXPECT_EQ(verified.has_value(), c.accepted) << c.name;
    if (verified) {
      EXPECT_EQ(verified->signer(), SIGNER.verifying_key());
      EXPECT_EQ(verified->block_digest(), platform::blake3::hash(data));
    }
  }
}

// A prepared key is used when its text equals the envelope's key text; otherwise the key comes
// from the envelope itself.
TEST(EnvelopeVerify, PreparedSignerIsUsedOnlyForItsOwnText) {
  const Bytes data = {1};
  const std::string text = test::key_text(SIGNER);
  const Bytes bytes = EnvelopeSpec{.pub_key = text, .data = data}.write(SIGNER);
  auto envelope = *EnvelopeRef::from_bytes(bytes);
  // A prepared signer whose key does not match its text shows which key was used.
  PreparedSigner mismatched{text, OTHER.verifying_key()};
  EXPECT_FALSE(envelope.verify_with_prepared_signer(&mismatched).has_value());
  // OTHER's key would fail this signature, so success shows that it was ignored.
  PreparedSigner unrelated{"another text", OTHER.verifying_key()};
  EXPECT_TRUE(envelope.verify_with_prepared_signer(&unrelated).has_value());
  PreparedSigner matching{text, SIGNER.verifying_key()};
  EXPECT_TRUE(envelope.verify_with_prepared_signer(&matching).has_value());
}

TEST(EnvelopeVerify, CommandSignatureVerdicts) {
  const Bytes data = {4, 4, 4};
  const std::string text = test::key_text(SIGNER);
  // Three well-formed signatures over the same data: the correct one, one by the wrong key and one
  // for command 10 instead of 9.
  const Bytes good = test::command_signature(SIGNER, data, 9);
  const Bytes other_key_sig = test::command_signature(OTHER, data, 9);
  const Bytes other_cmd_sig = test::command_signature(SIGNER, data, 10);
  struct Case {
    std::string name;
    EnvelopeSpec spec;
    std::optional<CommandSignatureVerdict> verdict;  // none: an error
    // A question mark means the key parser's own message, looked up when the case runs.
    std::string error = {};
  };
  // The envelope signature covers only the data, so changing the command fields never breaks it
  // and verify succeeds for every row.
  auto spec = [&](std::optional<std::uint16_t> cmd, std::optional<Bytes> csig, std::optional<std::string> cpub) {
    return EnvelopeSpec{.pub_key = text, .data = data, .cmd = cmd, .csig = csig, .cpub = cpub};
  };
  // Unreadable input, such as a bad key text or a 63-byte signature, is an error. Readable fields
  // that do not fit together are an Invalid verdict, and this includes a cpub or csig without a
  // command. A correct signature by OTHER is still Invalid, because the command has to be signed
  // by the envelope's signer.
  const std::vector<Case> cases = {
      {"no command, no fields", spec(std::nullopt, std::nullopt, std::nullopt), CommandSignatureVerdict::None},
      {"no command, cpub", spec(std::nullopt, std::nullopt, text), CommandSignatureVerdict::Invalid},
      {"no command, csig", spec(std::nullopt, good, std::nullopt), CommandSignatureVerdict::Invalid},
      {"command without csig", spec(9, std::nullopt, text), CommandSignatureVerdict::Invalid},
      {"command without cpub", spec(9, good, std::nullopt), CommandSignatureVerdict::Invalid},
      {"cpub unparsable", spec(9, good, "x"), std::nullopt, "?"},
      {"csig 63 bytes", spec(9, Bytes(63, 1), text), std::nullopt, "Invalid csig length"},
      {"cpub of another key with its valid signature", spec(9, other_key_sig, test::key_text(OTHER)),
       CommandSignatureVerdict::Invalid},
      {"signature for another command", spec(9, other_cmd_sig, text), CommandSignatureVerdict::Invalid},
      {"cpub in the standard alphabet", spec(9, good, standard_alphabet_text(SIGNER)), CommandSignatureVerdict::Valid},
      {"valid", spec(9, good, text), CommandSignatureVerdict::Valid},
  };
  for (const auto& c : cases) {
    const Bytes bytes = c.spec.write(SIGNER);
    auto verified = EnvelopeRef::from_bytes(bytes)->verify();
    ASSERT_TRUE(verified.has_value()) << c.name;
    auto verdict = verified->verify_command_signature();
    if (c.verdict) {
      ASSERT_TRUE(verdict.has_value()) << c.name << ": " << to_string(verdict.error());
      EXPECT_EQ(*verdict, *c.verdict) << c.name;
    } else {
      ASSERT_FALSE(verdict.has_value()) << c.name;
      // Asking the parser for its message keeps this test independent of the wording.
      std::string expected =
          c.error == "?" ? crypto::to_string(crypto::AsymCrypt::verifying_key_from_string("x").error())
                         : c.error;
      EXPECT_EQ(api::to_string(verdict.error()), expected) << c.name;
    }
  }
}

}  // namespace envelope_test
}  // namespace relay_lib::api
