// Hop-session setup records: bindings, actions, challenge checks and proof bundles.

#include "relay_lib/circuit/session_setup.hpp"

#include <algorithm>
#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "platform/blake3.hpp"
#include "platform/random.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/circuit_verification_generated.h"
#include "../util/verify_flatbuffer.hpp"

namespace relay_lib::circuit::session_setup {
namespace session_setup_detail {

namespace fb = korvanemesh::circuit_verification;

// A missing field or one of another length counts as unequal, and the size test keeps memcmp from
// reading past a short field.
bool equals_32(const flatbuffers::Vector<std::uint8_t>* field, std::span<const std::uint8_t, 32> expected) {
  return field != nullptr && field->size() == 32 && std::memcmp(field->data(), expected.data(), 32) == 0;
}

CircuitError verifier_error(platform::VerifyError error) {
  return CircuitError(CircuitError::Kind::Record, std::string(platform::to_string(error)));
}

}  // namespace session_setup_detail

// Accepts exactly 32 bytes; shorter or longer input is an error, never padded or cut.
std::expected<SetupToken, CircuitError> token(platform::ByteView bytes) {
  if (bytes.size() != 32) return std::unexpected(CircuitError::Kind::SetupTokenLength);
  SetupToken out;
  std::memcpy(out.data(), bytes.data(), 32);
  return out;
}

// Condenses the circuit, its revision, the hop, the slot and the full path into one digest. The
// digest is taken over serialized bytes, so changing the order in which the strings are created
// changes the result even if the fields stay the same.
std::expected<SessionBinding, CircuitError> binding(std::span<const Node> path, std::string_view circuit_id,
                                                    std::uint64_t revision, std::size_t hop_index,
                                                    std::uint32_t slot) {
  namespace fb = session_setup_detail::fb;
  if (path.empty()) return std::unexpected(CircuitError::Kind::MissingSessionOwner);
  // Hop i talks to path[i + 1], the owner being path[0]. A path of three therefore has hops 0 and
  // 1, and index 2 is refused because 2 + 1 reaches the path's size.
  if (hop_index + 1 >= path.size()) return std::unexpected(CircuitError::Kind::MissingSessionRecipient);
  // The record stores the index in 16 bits, so 65,535 is the last one that survives the cast
  // below.
  if (hop_index >= 65'536) return std::unexpected(CircuitError::Kind::HopIndexOutOfRange);
  flatbuffers::FlatBufferBuilder builder(256);
  const auto owner = builder.CreateString(path.front().id);
  const auto recipient = builder.CreateString(path[hop_index + 1].id);
  const auto id = builder.CreateString(circuit_id.data(), circuit_id.size());
  std::vector<flatbuffers::Offset<flatbuffers::String>> texts;
  texts.reserve(path.size());
  // Listing each node makes the digest differ for the same hop reached over another path.
  for (const Node& node : path) texts.push_back(builder.CreateString(node.id));
  const auto listed = builder.CreateVector(texts);
  builder.Finish(fb::CreateHopSessionContext(builder, owner, recipient, id, revision,
                                             static_cast<std::uint16_t>(hop_index), listed, slot));
  SessionBinding out;
  out.role = crypto::session::SessionRole::Hop;
  out.context = platform::blake3::hash(platform::ByteView(builder.GetBufferPointer(), builder.GetSize()));
  return out;
}

Bytes action(std::uint8_t phase, const RequestId& request_id, const SessionBinding& binding,
             std::optional<platform::ByteView> establishment, std::uint32_t slot) {
  namespace fb = session_setup_detail::fb;
  flatbuffers::FlatBufferBuilder builder(128 + (establishment ? establishment->size() : 0));
  const auto request = builder.CreateVector(request_id.data(), request_id.size());
  const auto context = builder.CreateVector(binding.context.data(), binding.context.size());
  // Stays a null offset when there is no establishment, which leaves the field out of the record.
  // An empty establishment is still written, as a vector of length zero, so the two remain
  // distinct.
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> finish;
  if (establishment) finish = builder.CreateVector(establishment->data(), establishment->size());
  builder.Finish(fb::CreateHopSetupAction(builder, static_cast<fb::SetupPhase>(phase), request, context, finish, slot));
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Opens the response in layers: decrypt with the owner's key, check the outer record, check the
// relay's signature, then read the challenge inside. Returns the token only if the challenge
// answers this very request.
std::expected<SetupToken, CircuitError> verify_challenge(
    platform::ByteView response, const crypto::SigningKey& owner, const crypto::VerifyingKey& relay,
    const RequestId& request_id, const SessionBinding& binding, const Digest& block_digest) {
  namespace fb = session_setup_detail::fb;
  auto plaintext = crypto::AsymCrypt::decrypt_e2e(owner, response);
  if (!plaintext)
    return std::unexpected(CircuitError(CircuitError::Kind::Crypto, crypto::to_string(plaintext.error())));
  auto signed_challenge = util::verify_record<fb::SignedHopChallenge>(*plaintext, SETUP_RECORD_LIMITS);
  if (!signed_challenge)
    return std::unexpected(session_setup_detail::verifier_error(signed_challenge.error()));
  // Both views point into plaintext, which has to stay alive until the token has been copied out.
  const platform::ByteView challenge_bytes = util::byte_view(signed_challenge->root->challenge());
  const platform::ByteView signature = util::byte_view(signed_challenge->root->signature());
  if (signature.size() != crypto::SIGNATURE_LEN)
    return std::unexpected(CircuitError::Kind::ChallengeSignatureLength);
  // The signature is checked over the embedded bytes exactly as they arrived, and before they are
  // parsed as a challenge.
  if (auto valid = crypto::AsymCrypt::verify_signature(relay, signature, challenge_bytes); !valid) {
    return std::unexpected(CircuitError(CircuitError::Kind::Crypto, crypto::to_string(valid.error())));
  }
  auto challenge = util::verify_record<fb::HopChallenge>(challenge_bytes, SETUP_RECORD_LIMITS);
  if (!challenge) return std::unexpected(session_setup_detail::verifier_error(challenge.error()));
  const fb::HopChallenge& fields = *challenge->root;
  // A valid signature shows only that the relay signed some challenge. These three fields tie it
  // to this request, session context and block, so an answer signed for another one is refused.
  if (!session_setup_detail::equals_32(fields.request_id(), request_id) ||
      !session_setup_detail::equals_32(fields.context(), binding.context) ||
      !session_setup_detail::equals_32(fields.block_digest(), block_digest)) {
    return std::unexpected(CircuitError::Kind::ChallengeMismatch);
  }
  return token(util::byte_view(fields.challenge()));
}

// Endpoint proof and receipts are both optional: a bundle with neither parses into an empty
// result. One bad receipt, however, rejects the whole bundle.
std::expected<ProofBundle, CircuitError> parse_proof_bundle(platform::ByteView bytes) {
  namespace fb = session_setup_detail::fb;
  auto bundle = util::verify_record<fb::VerificationProofBundle>(bytes, SETUP_RECORD_LIMITS);
  if (!bundle) return std::unexpected(session_setup_detail::verifier_error(bundle.error()));
  ProofBundle out;
  if (const auto* proof = bundle->root->endpoint_proof()) out.endpoint_proof.emplace(proof->begin(), proof->end());
  const auto* receipts = bundle->root->receipts();
  if (receipts == nullptr) return out;
  // Tested before the loop, which compares each receipt with the earlier ones, so the quadratic
  // search stays bounded.
  if (receipts->size() > MAX_RECEIPTS) return std::unexpected(CircuitError::Kind::TooManyReceipts);
  for (const fb::HopSetupReceipt* receipt : *receipts) {
    const platform::ByteView request = util::byte_view(receipt->request_id());
    const platform::ByteView response = util::byte_view(receipt->response());
    // The request size must be settled before the 32-byte copy below, which would otherwise read
    // past a shorter field.
    if (response.size() > MAX_RECEIPT_RESPONSE || request.size() != 32) {
      return std::unexpected(CircuitError::Kind::ReceiptSize);
    }
    SetupReceipt entry;
    std::memcpy(entry.request_id.data(), request.data(), 32);
    // An id may appear once per bundle, so a receipt can be matched to its request without
    // ambiguity.
    if (std::any_of(out.receipts.begin(), out.receipts.end(),
                    [&](const SetupReceipt& earlier) { return earlier.request_id == entry.request_id; })) {
      return std::unexpected(CircuitError::Kind::DuplicateReceipt);
    }
    // Copied, because the result may outlive the bytes it was parsed from.
    entry.response.assign(response.begin(), response.end());
    out.receipts.push_back(std::move(entry));
  }
  return out;
}

// Each id is filled with random bytes on its own; a count of zero gives an empty list.
std::vector<RequestId> request_ids(std::size_t count) {
  std::vector<RequestId> ids(count);
  for (RequestId& id : ids) platform::random_fill(id);
  return ids;
}

}  // namespace relay_lib::circuit::session_setup
