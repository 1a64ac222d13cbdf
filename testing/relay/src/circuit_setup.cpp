// The relay's side of onion layers and circuit setup.

#include "test_relay/circuit_setup.hpp"

#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/circuit/onion.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/circuit_route_generated.h"
#include "relay_lib/schema/circuit_verification_generated.h"

namespace test_relay {
namespace circuit_setup_detail {

namespace route_fb = korvanemesh::circuit_route;
namespace setup_fb = korvanemesh::circuit_verification;

// The size bound for the verifier calls in this file: 1 << 31 is 2,147,483,648 bytes. The other
// limits keep the defaults of VerifyLimits.
constexpr platform::VerifyLimits LIMITS{.max_bytes = std::size_t{1} << 31};

// An absent vector and a present but empty one both come out as empty Bytes. Where the difference
// matters the caller tests the pointer first, as read_hop does for hop_session_id.
Bytes copy(const flatbuffers::Vector<std::uint8_t>* field) {
  return field == nullptr ? Bytes{} : Bytes(field->begin(), field->end());
}

// The bytes are copied out because the builder owns its buffer and frees it on destruction. Call
// this only after Finish, since the buffer pointer is not valid for reading before that.
Bytes finished(const flatbuffers::FlatBufferBuilder& builder) {
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace circuit_setup_detail

// Reads just the outer, unencrypted part of a hop; the signature is neither checked nor kept here.
// The fields of the inner layer stay at their defaults until read_layer fills them from the
// decrypted bytes. The result owns copies, so circuit_hop need not outlive it.
std::expected<PeeledLayer, std::string> read_hop(platform::ByteView circuit_hop) {
  namespace detail = circuit_setup_detail;
  auto hop = platform::verify_buffer<detail::route_fb::CircuitHop>(circuit_hop, detail::LIMITS);
  if (!hop) return std::unexpected("malformed circuit hop: " + std::string(platform::to_string(hop.error())));
  PeeledLayer layer;
  layer.hop_index = (*hop)->hop_index();
  layer.encrypted_layer = detail::copy((*hop)->encrypted_layer());
  // Assigned only when the field is present, so a hop without a session id leaves the member at
  // its default.
  if ((*hop)->hop_session_id() != nullptr) layer.session_id = detail::copy((*hop)->hop_session_id());
  return layer;
}

// Completes a layer that read_hop began, using the plaintext of its encrypted_layer. A buffer that
// fails verification returns before the first assignment, so the layer is then unchanged.
std::expected<void, std::string> read_layer(platform::ByteView plaintext, PeeledLayer& layer) {
  namespace detail = circuit_setup_detail;
  auto fields = platform::verify_buffer<detail::route_fb::CircuitLayer>(plaintext, detail::LIMITS);
  if (!fields) return std::unexpected("malformed circuit layer: " + std::string(platform::to_string(fields.error())));
  layer.next_hop = (*fields)->next_hop()->str();
  layer.inner = detail::copy((*fields)->inner_layer());
  if ((*fields)->hop_setup() != nullptr) layer.setup = detail::copy((*fields)->hop_setup());
  return {};
}

// Takes one layer off the onion in a fixed order: parse the hop, check the author's signature,
// decrypt with the relay's key, then read the plaintext into the same PeeledLayer. The prefix of
// the error text tells a test which step refused the hop.
std::expected<PeeledLayer, std::string> peel_signed_hop(platform::ByteView circuit_hop,
                                                        const relay_lib::crypto::SigningKey& relay,
                                                        const relay_lib::crypto::VerifyingKey& author,
                                                        const Digest32& commitment) {
  namespace detail = circuit_setup_detail;
  auto layer = read_hop(circuit_hop);
  if (!layer) return layer;
  // read_hop does not return the signature, so the buffer is opened a second time to fetch it. The
  // same bytes passed the same check with the same limits a moment ago, which is why the result is
  // used without another test.
  auto hop = platform::verify_buffer<detail::route_fb::CircuitHop>(circuit_hop, detail::LIMITS);
  const Bytes signature = detail::copy((*hop)->hop_signature());
  // The digest is computed from the commitment, the hop's index and the ciphertext, not the
  // plaintext, so the signature can be checked before anything is decrypted.
  const auto digest = relay_lib::circuit::onion::hop_digest(commitment, layer->hop_index, layer->encrypted_layer);
  if (auto valid = author.verify(digest, signature); !valid)
    return std::unexpected("hop signature: " + relay_lib::crypto::to_string(valid.error()));
  auto plaintext = relay_lib::crypto::AsymCrypt::decrypt_e2e(relay, layer->encrypted_layer);
  if (!plaintext) return std::unexpected("hop layer: " + relay_lib::crypto::to_string(plaintext.error()));
  if (auto read = read_layer(*plaintext, *layer); !read) return std::unexpected(read.error());
  return layer;
}

// Turns a setup action into fixed-size fields. The finish payload and the slot are optional and
// stay at their defaults when the sender left them out.
std::expected<SetupAction, std::string> parse_setup_action(platform::ByteView bytes) {
  namespace detail = circuit_setup_detail;
  auto action = platform::verify_buffer<detail::setup_fb::HopSetupAction>(bytes, detail::LIMITS);
  if (!action) return std::unexpected("malformed setup action: " + std::string(platform::to_string(action.error())));
  // The copies below take exactly 32 bytes from each vector. Without this check a 31-byte
  // request_id would be read one byte past its end, and a 33-byte one would be cut short
  // unnoticed.
  if ((*action)->request_id()->size() != 32 || (*action)->context()->size() != 32) {
    return std::unexpected(std::string("setup action fields are not 32 bytes"));
  }
  SetupAction out;
  out.phase = static_cast<std::uint8_t>((*action)->setup_phase());
  std::memcpy(out.request_id.data(), (*action)->request_id()->data(), 32);
  std::memcpy(out.context.data(), (*action)->context()->data(), 32);
  if ((*action)->finish_payload() != nullptr) out.establishment = detail::copy((*action)->finish_payload());
  // This tests whether the parameter is present, not its value, so a slot of 0 is still stored.
  if (auto slot = (*action)->circuit_parameter()) out.slot = *slot;
  return out;
}

// Answers a setup offer with two nested buffers: the inner one holds the challenge, and the outer
// one holds the inner bytes with the relay's signature over them. The outer buffer is then
// encrypted to the owner's key.
std::expected<Bytes, std::string> hop_challenge_response(const relay_lib::crypto::SigningKey& relay,
                                                         const relay_lib::crypto::VerifyingKey& owner,
                                                         const SetupAction& offer,
                                                         std::span<const std::uint8_t, 32> token,
                                                         const Digest32& block_digest) {
  namespace fb = circuit_setup_detail::setup_fb;
  flatbuffers::FlatBufferBuilder inner(256);
  // FlatBuffers cannot build a vector while a table is under construction, so all four vectors are
  // written before the challenge table.
  const auto request = inner.CreateVector(offer.request_id.data(), 32);
  const auto context = inner.CreateVector(offer.context.data(), 32);
  const auto challenge = inner.CreateVector(token.data(), 32);
  const auto digest = inner.CreateVector(block_digest.data(), 32);
  inner.Finish(fb::CreateHopChallenge(inner, request, context, challenge, digest));
  const Bytes challenge_bytes = circuit_setup_detail::finished(inner);
  // The signature covers the finished inner bytes, and those same bytes go into the outer buffer.
  // A reader can therefore verify them as received, without rebuilding the table.
  const auto signature = relay.sign(challenge_bytes);

  flatbuffers::FlatBufferBuilder outer(challenge_bytes.size() + 128);
  const auto challenge_field = outer.CreateVector(challenge_bytes);
  const auto signature_field = outer.CreateVector(signature.data(), signature.size());
  outer.Finish(fb::CreateSignedHopChallenge(outer, challenge_field, signature_field));
  auto sealed = relay_lib::crypto::AsymCrypt::encrypt_e2e(owner, circuit_setup_detail::finished(outer));
  if (!sealed) return std::unexpected(relay_lib::crypto::to_string(sealed.error()));
  return std::move(*sealed);
}

// The endpoint signs the digest of the request and the commitment, and the buffer carries that
// signature next to the endpoint's text.
Bytes endpoint_proof(const relay_lib::crypto::SigningKey& endpoint, std::string_view endpoint_text,
                     const relay_lib::circuit::verification::VerificationRequest& request, const Digest32& commitment) {
  namespace fb = circuit_setup_detail::setup_fb;
  const auto signature = endpoint.sign(relay_lib::circuit::verification::endpoint_proof_digest(request, commitment));
  flatbuffers::FlatBufferBuilder builder(160);
  const auto text = builder.CreateString(endpoint_text.data(), endpoint_text.size());
  const auto signed_by = builder.CreateVector(signature.data(), signature.size());
  builder.Finish(fb::CreateEndpointProof(builder, text, signed_by));
  return circuit_setup_detail::finished(builder);
}

// Packs an optional endpoint proof and the hop receipts into one buffer, keeping the receipts in
// the order given. With no receipts the list is written as an empty vector.
Bytes proof_bundle(std::optional<platform::ByteView> endpoint_proof, std::span<const SetupReceipt> receipts) {
  namespace fb = circuit_setup_detail::setup_fb;
  flatbuffers::FlatBufferBuilder builder(512);
  // A default offset is null, and FlatBuffers leaves a null offset out of the table. Without an
  // endpoint proof the field is thus absent rather than empty.
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> proof;
  if (endpoint_proof) proof = builder.CreateVector(endpoint_proof->data(), endpoint_proof->size());
  std::vector<flatbuffers::Offset<fb::HopSetupReceipt>> entries;
  for (const SetupReceipt& receipt : receipts) {
    const auto request = builder.CreateVector(receipt.request_id.data(), receipt.request_id.size());
    const auto response = builder.CreateVector(receipt.response);
    // Every receipt table has to be complete before the list is created, because the list stores
    // only offsets to them.
    entries.push_back(fb::CreateHopSetupReceipt(builder, request, response));
  }
  const auto list = builder.CreateVector(entries);
  builder.Finish(fb::CreateVerificationProofBundle(builder, proof, list));
  return circuit_setup_detail::finished(builder);
}

}  // namespace test_relay
