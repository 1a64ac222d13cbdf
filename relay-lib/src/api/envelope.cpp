/*
 * Writes envelopes as FlatBuffers, reads them back as borrowed views, and checks the signatures
 * they carry. Parsing and verification are separate steps: SerializedDataRef::from_bytes
 * establishes only that the record is well formed, EnvelopeRef adds a rule for negative TTLs, and
 * verify yields a VerifiedEnvelopeRef that holds the signer and block digest. The command
 * signature is judged last because it reuses both of those. On the wire, zero stands for an absent
 * command or TTL, and both writer and reader follow that.
 */
#include "relay_lib/api/envelope.hpp"

#include <algorithm>
#include <limits>

#include "../util/verify_flatbuffer.hpp"
#include "platform/blake3.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/schema/envelope_generated.h"

namespace relay_lib::api {

namespace wire = korvanemesh::wire;

namespace {

// Tests against the room left, so the addition itself cannot wrap: with a at five below the
// maximum and b at 10, only 5 fits and the result is the maximum.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

// Keeps absent and empty apart: a missing vector gives nullopt, while one of length zero gives a
// present, empty view. The command check depends on that difference.
std::optional<platform::ByteView> optional_view(const flatbuffers::Vector<std::uint8_t>* bytes) {
  if (bytes == nullptr) return std::nullopt;
  return util::byte_view(bytes);
}

std::optional<std::string_view> optional_text(const flatbuffers::String* text) {
  if (text == nullptr) return std::nullopt;
  return text->string_view();
}

std::vector<std::uint8_t> owned(platform::ByteView bytes) { return {bytes.begin(), bytes.end()}; }

std::optional<std::vector<std::uint8_t>> owned(const std::optional<platform::ByteView>& bytes) {
  if (!bytes) return std::nullopt;
  return owned(*bytes);
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

std::vector<std::uint8_t> SerializedEnvelope::into_vec() && {
  // A std::vector cannot adopt the builder's allocation, so this is one copy. Only packed
  // blocks take it (after mining, which costs far more); the send path uses as_slice.
  std::vector<std::uint8_t> bytes(buffer_.data(), buffer_.data() + buffer_.size());
  // Releases the builder's memory now, so the envelope is left empty and must not be read after
  // this call.
  buffer_ = flatbuffers::DetachedBuffer();
  return bytes;
}

// Every string and vector has to be finished before CreateEnvelope starts the table, since
// FlatBuffers does not allow them to be nested inside an open table. The inputs are copied into
// the builder, so the views need to live only for the call.
SerializedEnvelope Serializer::serialize_data_with_pk_str_and_circuit_owned(
    std::string_view pub_key, platform::ByteView sig, platform::ByteView data, std::optional<std::string_view> target,
    const CommandPart& command, std::optional<std::int32_t> ttl, const CircuitPart& circuit) {
  // A starting size meant to avoid regrowth, not a limit; the builder can still grow past it.
  std::size_t capacity = 256;
  for (std::size_t length :
       {pub_key.size(), sig.size(), data.size(), target ? target->size() : 0, command.csig ? command.csig->size() : 0,
        command.cpub ? command.cpub->size() : 0, circuit.circuit_hop ? circuit.circuit_hop->size() : 0,
        circuit.circuit_proof ? circuit.circuit_proof->size() : 0}) {
    capacity = saturating_add(capacity, length);
  }
  flatbuffers::FlatBufferBuilder builder(capacity);
  auto pub_key_offset = builder.CreateString(pub_key.data(), pub_key.size());
  auto sig_offset = builder.CreateVector(sig.data(), sig.size());
  // Has to come directly before the block's CreateVector: it pads for a vector of exactly this
  // length, and anything written in between would shift the block off its boundary.
  builder.ForceVectorAlignment(data.size(), 1, BLOCK_ALIGNMENT);
  auto data_offset = builder.CreateVector(data.data(), data.size());
  // An offset left unset is a null offset, which the table builder omits, so an absent optional
  // reads back as absent. A present but empty one is still written.
  flatbuffers::Offset<flatbuffers::String> target_offset, cpub_offset;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> csig_offset, hop_offset, proof_offset;
  if (target) target_offset = builder.CreateString(target->data(), target->size());
  if (command.csig) csig_offset = builder.CreateVector(command.csig->data(), command.csig->size());
  if (command.cpub) cpub_offset = builder.CreateString(command.cpub->data(), command.cpub->size());
  if (circuit.circuit_hop) hop_offset = builder.CreateVector(circuit.circuit_hop->data(), circuit.circuit_hop->size());
  if (circuit.circuit_proof) {
    proof_offset = builder.CreateVector(circuit.circuit_proof->data(), circuit.circuit_proof->size());
  }
  auto root = wire::CreateEnvelope(builder, pub_key_offset, sig_offset, data_offset, target_offset,
                                   command.cmd.value_or(0), csig_offset, cpub_offset, ttl.value_or(0), hop_offset,
                                   proof_offset);
  builder.Finish(root);
  return SerializedEnvelope(builder.Release());
}

// The command signature covers the block digest together with the command, so it cannot be moved
// to another block or another command. The label keeps this digest apart from a plain block hash.
Digest Serializer::command_signature_digest_from_block_digest(std::span<const std::uint8_t, 32> block_digest,
                                                             std::uint16_t cmd) {
  // Low byte first on every platform: command 0x1234 is hashed as 34 12. Changing the order would
  // invalidate existing command signatures.
  const std::uint8_t cmd_bytes[2] = {static_cast<std::uint8_t>(cmd & 0xff), static_cast<std::uint8_t>(cmd >> 8)};
  platform::blake3::Hasher hasher;
  hasher.update(labels::ENVELOPE_COMMAND_SIGNATURE).update(block_digest).update(cmd_bytes);
  return hasher.finalize();
}

std::expected<SerializedDataRef, EnvelopeError> SerializedDataRef::from_bytes(platform::ByteView bytes) {
  auto record = util::verify_record<wire::Envelope>(bytes, {.max_bytes = util::DEFAULT_MAX_BYTES});
  if (!record)
    return std::unexpected(
        EnvelopeError(EnvelopeError::Kind::Record, std::string(platform::to_string(record.error()))));
  const wire::Envelope& envelope = *record->root;
  // Such envelopes carry proofs in place of a signature, and SessionEnvelopeRef checks those.
  // Refusing here keeps one from being handled as an ordinary envelope with its proofs ignored.
  if (envelope.session_authentication() != nullptr) {
    return std::unexpected(EnvelopeError::Kind::SessionValidationRequired);
  }
  SerializedDataRef fields;
  // A missing key becomes an empty view, so callers see no difference between the two.
  fields.pub_key = envelope.pub_key() ? envelope.pub_key()->string_view() : std::string_view();
  fields.sig = util::byte_view(envelope.sig());
  fields.data = util::byte_view(envelope.data());
  fields.target = optional_text(envelope.target());
  if (envelope.cmd() != 0) fields.cmd = envelope.cmd();
  fields.csig = optional_view(envelope.csig());
  fields.cpub = optional_text(envelope.cpub());
  if (envelope.ttl() != 0) fields.ttl = envelope.ttl();
  fields.circuit_hop = optional_view(envelope.circuit_hop());
  fields.circuit_proof = optional_view(envelope.circuit_proof());
  // The views above may point into this storage rather than into the caller's bytes, so it has to
  // travel with them. When they do point into the caller's bytes, those must outlive the result.
  fields.storage = std::move(record->storage);
  return fields;
}

// Copies each view into its own memory, so the result no longer depends on the received bytes.
UnpackedData SerializedDataRef::into_owned() const {
  UnpackedData out;
  out.pub_key = std::string(pub_key);
  out.sig = owned(sig);
  out.data = owned(data);
  out.target = owned(target);
  out.cmd = cmd;
  out.csig = owned(csig);
  out.cpub = owned(cpub);
  out.ttl = ttl;
  out.circuit_hop = owned(circuit_hop);
  out.circuit_proof = owned(circuit_proof);
  return out;
}

std::expected<EnvelopeRef, EnvelopeError> EnvelopeRef::from_bytes(platform::ByteView bytes) {
  auto fields = SerializedDataRef::from_bytes(bytes);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // A negative TTL is treated as no TTL here; from_bytes_with_nonnegative_ttl refuses the envelope
  // instead.
  if (fields->ttl && *fields->ttl < 0) fields->ttl.reset();
  return EnvelopeRef(*fields);
}

std::expected<EnvelopeRef, EnvelopeError> EnvelopeRef::from_bytes_with_nonnegative_ttl(
    platform::ByteView bytes) {
  auto fields = SerializedDataRef::from_bytes(bytes);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (fields->ttl && *fields->ttl < 0) return std::unexpected(EnvelopeError::Kind::NegativeTtl);
  return EnvelopeRef(*fields);
}

std::optional<VerifiedEnvelopeRef> EnvelopeRef::verify() const { return verify_with_prepared_signer(nullptr); }

std::optional<VerifiedEnvelopeRef> EnvelopeRef::verify_with_prepared_signer(const PreparedSigner* signer) const {
  // The length is tested first because it is cheap, and it spares parsing a key for an envelope
  // that cannot verify.
  if (fields_.sig.size() != crypto::SIGNATURE_LEN) return std::nullopt;
  std::optional<crypto::VerifyingKey> key;
  // The prepared key is used only if its text equals the envelope's own key. For any other sender
  // it is ignored and the key is parsed, so a wrong hint costs time but does not change the
  // verdict.
  if (signer != nullptr && signer->key_text == fields_.pub_key) {
    key = signer->key;
  } else {
    auto parsed = crypto::AsymCrypt::verifying_key_from_string(fields_.pub_key);
    if (!parsed) return std::nullopt;
    key = std::move(*parsed);
  }
  // Only the block bytes are signed. Target, TTL and hop lie outside the signature and can differ
  // without breaking it.
  Digest digest = platform::blake3::hash(fields_.data);
  if (!key->verify(digest, fields_.sig)) return std::nullopt;
  return VerifiedEnvelopeRef(*this, std::move(*key), digest);
}

std::expected<CommandSignatureVerdict, EnvelopeError> command_signature_verdict(
    const SerializedDataRef& f, const crypto::VerifyingKey& signer, const Digest& block_digest) {
  // With no command, a leftover signature or key makes the envelope Invalid, not None. A command
  // needs both parts, so a command with only csig is Invalid as well.
  if (!f.cmd) return f.csig || f.cpub ? CommandSignatureVerdict::Invalid : CommandSignatureVerdict::None;
  if (!f.csig || !f.cpub) return CommandSignatureVerdict::Invalid;
  auto command_key = crypto::AsymCrypt::verifying_key_from_string(*f.cpub);
  if (!command_key)
    return std::unexpected(
        EnvelopeError(EnvelopeError::Kind::CommandKey, crypto::to_string(command_key.error())));
  // An unreadable key or a wrong length is an error, while a well-formed signature that fails to
  // match is a verdict. Callers have to handle both outcomes.
  if (f.csig->size() != crypto::SIGNATURE_LEN) return std::unexpected(EnvelopeError::Kind::CsigLength);
  // Compared as keys, so another text form of the signer's own key is accepted.
  if (!(*command_key == signer)) return CommandSignatureVerdict::Invalid;
  Digest digest = Serializer::command_signature_digest_from_block_digest(block_digest, *f.cmd);
  return signer.verify(digest, *f.csig) ? CommandSignatureVerdict::Valid : CommandSignatureVerdict::Invalid;
}

std::expected<CommandSignatureVerdict, EnvelopeError> VerifiedEnvelopeRef::verify_command_signature() const {
  return command_signature_verdict(fields(), signer_, block_digest_);
}

}  // namespace relay_lib::api
