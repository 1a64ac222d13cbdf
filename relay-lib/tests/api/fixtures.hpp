/*
 * Builds the test inputs from fixed bytes, so that keys are the same on every run. A block goes
 * from sample_block to mine, which searches for its nonce, and with_wrong_nonce can then spoil the
 * proof. The bytes from serialized become the data of an EnvelopeSpec, whose write signs them
 * unless the test supplies its own signature. The functions are inline because more than one test
 * source includes this header.
 */
#pragma once
// Keys, mined blocks and hand-made envelopes shared by the envelope and packager tests.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/blake3.hpp"
#include "platform/clock.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/envelope_generated.h"

// Tests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relay_lib::api::test {

using Bytes = std::vector<std::uint8_t>;

inline crypto::SigningKey key_from_byte(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::SEED_LEN> seed;
  seed.fill(fill);
  return crypto::SigningKey::from_bytes(seed);
}

inline std::string key_text(const crypto::SigningKey& key) {
  return crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
}

inline Bytes serialized(const block::Block& block) {
  auto builder = block.serialized_buffer();
  EXPECT_TRUE(builder.has_value());
  // Copies the bytes out, because the buffer belongs to the builder and goes away with it on
  // return.
  return {builder->GetBufferPointer(), builder->GetBufferPointer() + builder->GetSize()};
}

inline block::Block sample_block(std::string author, std::vector<Bytes> route = {}, Bytes data = {1, 2, 3, 4}) {
  static const platform::ManualClock clock;
  // The minimum express difficulty keeps the nonce search in mine short.
  return block::Block::create(42, Bytes(32, 0x11), pow::MINIMUM_EXPRESS_DIFFICULTY, std::move(route), std::move(data),
                              std::move(author), clock);
}

inline block::MinedBlock mine(block::Block block) {
  // The flag stays false, so the search ends by finding a nonce and not by being abandoned.
  pow::AbandonFlag running{false};
  auto mined = block::MinedBlock::mine_until_abandoned(std::move(block), running);
  EXPECT_TRUE(mined.has_value()) << block::to_string(mined.error());
  return *mined;
}

// The same block with a nonce that fails its proof (the search finds the first nonce that
// passes, so counting back from it finds one that does not).
inline block::MinedBlock with_wrong_nonce(block::MinedBlock mined) {
  // Tries nonces upwards from 0 and keeps the first whose proof fails; if 0 already fails, one
  // pass is enough.
  for (std::uint64_t nonce = 0;; ++nonce) {
    block::Block candidate = mined.block;
    candidate.nonce = nonce;
    auto bytes = serialized(candidate);
    auto ref = block::BlockRef::from_bytes(bytes);
    if (ref && !ref->verify_pow()) {
      // Both copies of the nonce are set, so the record and its block still agree and a refusal
      // can only be about the proof. The hash keeps its mined value.
      mined.block.nonce = nonce;
      mined.nonce = nonce;
      return mined;
    }
  }
}

// An envelope written field by field with our own writer; by default signed correctly.
struct EnvelopeSpec {
  // Free text that need not belong to the key given to write; tests use this to claim another
  // identity.
  std::string pub_key;
  Bytes data;
  std::optional<Bytes> sig;  // default: Ed25519 of BLAKE3(data) by `signer`
  std::optional<std::string> target;
  std::optional<std::uint16_t> cmd;
  std::optional<Bytes> csig;
  std::optional<std::string> cpub;
  std::optional<std::int32_t> ttl;
  std::optional<Bytes> circuit_hop;

  Bytes write(const crypto::SigningKey& signer) const {
    Bytes signature = sig.value_or(Bytes{});
    // Only a missing sig is filled in. A sig that is present but wrong or too short is written as
    // given.
    if (!sig) {
      auto made = signer.sign(platform::blake3::hash(data));
      signature.assign(made.begin(), made.end());
    }
    CommandPart command;
    // The views borrow from this spec, which outlives the serializer call below.
    if (csig) command.csig = platform::ByteView(*csig);
    if (cpub) command.cpub = std::string_view(*cpub);
    command.cmd = cmd;
    CircuitPart circuit;
    if (circuit_hop) circuit.circuit_hop = platform::ByteView(*circuit_hop);
    std::optional<std::string_view> target_view;
    if (target) target_view = *target;
    return Serializer::serialize_data_with_pk_str_and_circuit_owned(pub_key, signature, data, target_view, command,
                                                                    ttl, circuit)
        .into_vec();
  }
};

// Follows the same two steps as a verifier: BLAKE3 of the data, then a digest that binds it to
// cmd. A signature for command 4 therefore does not fit command 5.
inline Bytes command_signature(const crypto::SigningKey& key, platform::ByteView data, std::uint16_t cmd) {
  auto digest = platform::blake3::hash(data);
  auto sig = key.sign(Serializer::command_signature_digest_from_block_digest(digest, cmd));
  return {sig.begin(), sig.end()};
}

// An otherwise empty envelope carrying one session proof.
inline Bytes with_session_authentication(const std::string& owner) {
  flatbuffers::FlatBufferBuilder fbb;
  auto pub_key = fbb.CreateString(owner);
  auto id = fbb.CreateVector(Bytes(32, 1));
  auto tag = fbb.CreateVector(Bytes(32, 2));
  auto proof = korvanemesh::session_authentication::CreateSessionRecordProof(fbb, id, 1, tag);
  auto proofs = fbb.CreateVector(std::vector{proof});
  auto auth = korvanemesh::wire::CreateSessionEnvelopeAuthentication(fbb, 1, proofs);
  // FlatBuffers does not allow nested building, so every string, vector and table the envelope
  // refers to must be finished before this builder starts.
  korvanemesh::wire::EnvelopeBuilder envelope(fbb);
  envelope.add_pub_key(pub_key);
  envelope.add_session_authentication(auth);
  fbb.Finish(envelope.Finish());
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace relay_lib::api::test
