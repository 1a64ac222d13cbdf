/*
 * Packs mined blocks into envelopes and unpacks received ones with their checks. Packing confirms
 * the author, the size limit and the proof of work before it signs, then hands the parts to
 * Serializer. Full unpacking runs verify_unpacked, which checks structure, author, signatures and
 * proof of work in that order and returns views that into_owned can copy. The size bound for
 * routed packets is computed without building one.
 */
#include "relay_lib/api/packager.hpp"

#include <algorithm>
#include <array>

#include "platform/blake3.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::api {

namespace {

// The texts checked_builder_capacity would fail with; the packager reports its own kinds.
constexpr std::string_view CAPACITY_OVERFLOW = "envelope builder capacity overflow";
constexpr std::string_view BOUND_OVERFLOW = "signed routed packet size bound overflow";
constexpr std::size_t QUOTED_KEY_LIMIT = 50;

std::unexpected<EnvelopeError> packager_error(EnvelopeError::Kind kind) {
  return std::unexpected(EnvelopeError(kind));
}

// At most `limit` bytes, cut back to the start of a character.
std::string_view quote_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // If a two-byte character occupies bytes 49 and 50 and the limit is 50, byte 50 is a
  // continuation byte, so end steps back to 49 and the character is dropped whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

// Runs the checks in order and stops at the first failure, so the error names the earliest
// problem. A null ceiling means the proof of work is checked whatever its cost, and earlier is
// then ignored.
std::expected<VerifiedUnpackedData, EnvelopeError> verify_unpacked(
    platform::ByteView bytes, const pow::CheckCeiling* ceiling, const pow::CheckedProof* earlier = nullptr) {
  auto fields = SerializedDataRef::from_bytes(bytes);
  if (!fields)
    return std::unexpected(EnvelopeError(EnvelopeError::Kind::Serializer, to_string(fields.error())));
  auto block = block::BlockRef::from_bytes(fields->data);
  if (!block)
    return std::unexpected(EnvelopeError(EnvelopeError::Kind::Block, block::to_string(block.error())));
  // Compared as text, before any key is parsed. From here on one key stands for both the block's
  // author and the envelope's signer.
  if (block->pub_key() != fields->pub_key) return packager_error(EnvelopeError::Kind::AuthorMismatch);
  auto signer = crypto::AsymCrypt::verifying_key_from_string(fields->pub_key);
  if (!signer) {
    EnvelopeError error(EnvelopeError::Kind::SignerKey, crypto::to_string(signer.error()));
    error.key = quote_prefix(fields->pub_key, QUOTED_KEY_LIMIT);
    return std::unexpected(std::move(error));
  }
  if (fields->sig.size() != crypto::SIGNATURE_LEN) {
    EnvelopeError error(EnvelopeError::Kind::SignatureLength);
    error.size = fields->sig.size();
    return std::unexpected(std::move(error));
  }
  // This digest serves both signatures and is kept in the result, so the block is hashed for them
  // once.
  Digest digest = platform::blake3::hash(fields->data);
  if (!signer->verify(digest, fields->sig)) return packager_error(EnvelopeError::Kind::InvalidSignature);

  auto command = command_signature_verdict(*fields, *signer, digest);
  if (!command) return std::unexpected(std::move(command.error()));
  // None is accepted, since an envelope need not carry a command; only Invalid is refused.
  if (*command == CommandSignatureVerdict::Invalid)
    return packager_error(EnvelopeError::Kind::CommandSignatureRefused);

  // Judged from the difficulty the block claims. A block without a claim skips this test and is
  // left to verify_pow_within below.
  if (ceiling != nullptr) {
    // A claim too costly to check is refused with its own text, unhashed.
    if (auto claimed = block->difficulty()) {
      if (auto within = pow::claim_within(*claimed, *ceiling); !within)
        return std::unexpected(EnvelopeError(EnvelopeError::Kind::Pow, pow::to_string(within.error())));
    }
  }
  bool proven = ceiling != nullptr ? block->verify_pow_within(*ceiling, earlier) : block->verify_pow();
  if (!proven) return packager_error(EnvelopeError::Kind::NoValidPow);
  return VerifiedUnpackedData{*fields, *block, digest, std::move(*signer), *command};
}

}  // namespace

std::expected<VerifiedUnpackedData, EnvelopeError> VerifiedUnpackedData::from_bytes(
    platform::ByteView bytes) {
  return verify_unpacked(bytes, nullptr);
}

std::expected<VerifiedUnpackedData, EnvelopeError> VerifiedUnpackedData::from_bytes_within(
    platform::ByteView bytes, const pow::CheckCeiling& ceiling, const pow::CheckedProof* earlier) {
  return verify_unpacked(bytes, &ceiling, earlier);
}

UnpackedData VerifiedUnpackedData::into_owned() const {
  UnpackedData out = fields.into_owned();
  out.verified = true;
  // Set only for a command whose signature verified. An envelope without a command leaves the flag
  // as it was.
  if (command == CommandSignatureVerdict::Valid) out.command_verified = true;
  return out;
}

// Command, author and size are checked before anything is signed. An unsigned envelope returns
// early, so it skips the author comparison and the proof-of-work check. The result owns its bytes,
// and mined is only borrowed.
std::expected<std::vector<std::uint8_t>, EnvelopeError> Packager::pack_block(
    const crypto::SigningKey& signing_key, bool trust_mined, const block::MinedBlock& mined,
    std::optional<std::string_view> target, std::optional<std::uint16_t> command, bool unsigned_envelope,
    std::optional<std::uint32_t> ttl) {
  // A command is accepted by readers only with its own signature, so an unsigned envelope could
  // not carry one that passes.
  if (command && unsigned_envelope) return packager_error(EnvelopeError::Kind::CommandsMustSign);
  const block::Block& block = mined.block;
  std::string key_text;
  if (!unsigned_envelope) {
    key_text = crypto::AsymCrypt::verifying_key_to_string(signing_key.verifying_key());
    // Readers refuse an envelope whose signer is not the block's author, so signing with another
    // key is stopped here.
    if (key_text != block.pub_key) return packager_error(EnvelopeError::Kind::AuthorMismatch);
  }
  auto serialized = block.serialized_buffer();
  if (!serialized)
    return std::unexpected(EnvelopeError(EnvelopeError::Kind::Block, block::to_string(serialized.error())));
  // A view into the serialized buffer, which has to stay alive until the envelope is written. The
  // same bytes are measured, hashed, signed and embedded.
  platform::ByteView block_bytes(serialized->GetBufferPointer(), serialized->GetSize());
  if (block_bytes.size() > MAX_SERIALIZED_BLOCK_BYTES) {
    EnvelopeError error(EnvelopeError::Kind::BlockTooLarge);
    error.size = block_bytes.size();
    return std::unexpected(std::move(error));
  }

  const bool routed = !block.route.empty();
  // A routed block is addressed by the first entry of its route, so a target passed by the caller
  // is dropped and the hop takes its place.
  if (routed) target.reset();
  std::optional<platform::ByteView> circuit_hop;
  if (routed) circuit_hop = platform::ByteView(block.route.front());
  const std::size_t target_len = target ? target->size() : 0;
  const std::size_t hop_len = circuit_hop ? circuit_hop->size() : 0;
  std::optional<std::int32_t> ttl_field;
  // Zero is left out because the wire reads it as no TTL. The cap is applied while the value is
  // still unsigned, before it is narrowed to the signed field.
  if (ttl && *ttl != 0) ttl_field = static_cast<std::int32_t>(std::min(*ttl, MAX_ENVELOPE_TTL_SECONDS));

  if (unsigned_envelope) {
    const std::array<std::size_t, 4> parts = {block_bytes.size(), block.pub_key.size(), target_len, hop_len};
    // Only success or failure matters here; the computed capacity is discarded and the serializer
    // works out its own. The test turns an overflowing sum into an error.
    if (!block::checked_builder_capacity(320, parts, CAPACITY_OVERFLOW))
      return packager_error(EnvelopeError::Kind::CapacityOverflow);
    return Serializer::serialize_data_with_pk_str_and_circuit_owned(block.pub_key, {}, block_bytes, target, {},
                                                                    ttl_field, {circuit_hop, std::nullopt})
        .into_vec();
  }

  // With trust_mined the bytes are compared with what was mined and the work is not checked again.
  // Otherwise the block is read back from its bytes and its proof verified, as a receiver would
  // do.
  if (trust_mined) {
    if (auto matches = mined.validate_serialization(block_bytes); !matches) {
      return std::unexpected(EnvelopeError(EnvelopeError::Kind::Block, block::to_string(matches.error())));
    }
  } else {
    auto reread = block::BlockRef::from_bytes(block_bytes);
    if (!reread || !reread->verify_pow()) return packager_error(EnvelopeError::Kind::NoValidPow);
  }
  Digest digest = platform::blake3::hash(block_bytes);
  crypto::Signature sig = signing_key.sign(digest);
  std::optional<crypto::Signature> csig;
  // Signed over the block digest combined with the command, the same construction that
  // command_signature_verdict rebuilds on receipt.
  if (command) csig = signing_key.sign(Serializer::command_signature_digest_from_block_digest(digest, *command));

  const std::array<std::size_t, 7> parts = {
      key_text.size(), crypto::SIGNATURE_LEN, block_bytes.size(), target_len, command ? crypto::SIGNATURE_LEN : 0,
      command ? key_text.size() : 0, hop_len};
  if (!block::checked_builder_capacity(320, parts, CAPACITY_OVERFLOW))
    return packager_error(EnvelopeError::Kind::CapacityOverflow);

  CommandPart command_part;
  // These are views of csig and key_text, so both locals must outlive the serializer call. The
  // command key is the envelope's own key text, which the reader's comparison with the signer
  // requires.
  if (command) command_part = {platform::ByteView(*csig), std::string_view(key_text), command};
  return Serializer::serialize_data_with_pk_str_and_circuit_owned(key_text, sig, block_bytes, target, command_part,
                                                                  ttl_field, {circuit_hop, std::nullopt})
      .into_vec();
}

std::expected<std::vector<std::uint8_t>, EnvelopeError> Packager::pack_with_ttl(
    const crypto::SigningKey& signing_key, const block::MinedBlock& block,
    std::optional<std::string_view> target, std::optional<std::uint16_t> command, bool unsigned_envelope,
    std::optional<std::uint32_t> ttl) {
  // Passes false for trust_mined, so the proof of work of a signed envelope is checked on this
  // path.
  return pack_block(signing_key, false, block, target, command, unsigned_envelope, ttl);
}

// Gives an upper bound on the packed size of a routed block without serializing or signing it. No
// room is counted for a command, so the bound does not hold for an envelope that carries one.
std::expected<std::size_t, EnvelopeError> Packager::signed_routed_packet_size_bound_without_command(
    const block::Block& block) {
  // The first entry becomes the envelope's hop, so it must exist and hold bytes. Testing this
  // first also makes the later calls to front() valid.
  if (block.route.empty() || block.route.front().empty())
    return packager_error(EnvelopeError::Kind::NoOuterHop);
  if (block.route.size() > MAX_ROUTE_ENTRIES) return packager_error(EnvelopeError::Kind::RouteTooLong);
  auto bounds = block::routed_block_size_bounds(block);
  if (!bounds)
    return std::unexpected(EnvelopeError(EnvelopeError::Kind::Block, block::to_string(bounds.error())));
  auto [size_bound, raw_total] = *bounds;
  const std::array<std::size_t, 3> raw_parts = {block.pub_key.size(), block.route.front().size(),
                                                crypto::SIGNATURE_LEN};
  // Two sums are made: this one counts raw content and is held against the wire limit, while the
  // one below adds framing and padding and is what the caller receives.
  auto raw_payload = block::checked_builder_capacity(raw_total, raw_parts, BOUND_OVERFLOW);
  if (!raw_payload) return packager_error(EnvelopeError::Kind::BoundOverflow);
  if (*raw_payload > MAX_WIRE_PAYLOAD_BYTES) return packager_error(EnvelopeError::Kind::RawPayloadTooLarge);
  // The writer pads the block to its alignment boundary; the bound must cover that too.
  const std::array<std::size_t, 5> parts = {block.pub_key.size(), crypto::SIGNATURE_LEN, size_bound,
                                            block.route.front().size(), BLOCK_ALIGNMENT_PADDING};
  auto bound = block::checked_builder_capacity(80, parts, BOUND_OVERFLOW);
  if (!bound) return packager_error(EnvelopeError::Kind::BoundOverflow);
  return *bound;
}

std::expected<UnpackedData, EnvelopeError> Packager::unpack(platform::ByteView bytes, bool parse_only) {
  if (!parse_only) {
    auto verified = VerifiedUnpackedData::from_bytes(bytes);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // Copied out because verified holds views and is about to go out of scope.
    return verified->into_owned();
  }
  auto fields = SerializedDataRef::from_bytes(bytes);
  if (!fields)
    return std::unexpected(EnvelopeError(EnvelopeError::Kind::Serializer, to_string(fields.error())));
  UnpackedData out = fields->into_owned();
  out.verified = true;
  return out;
}

}  // namespace relay_lib::api
