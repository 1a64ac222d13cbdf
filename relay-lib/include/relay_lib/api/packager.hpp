#pragma once
// Packing a mined block into a signed envelope ready for the wire, and unpacking received
// envelope bytes with full verification: signature, author binding, command signature and
// proof of work, in that order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::api {

inline constexpr std::size_t MAX_SERIALIZED_BLOCK_BYTES = 1'048'576;
inline constexpr std::uint32_t MAX_ENVELOPE_TTL_SECONDS = 172'800;  // 48 hours
inline constexpr std::size_t MAX_WIRE_PAYLOAD_BYTES = 1'049'088;
inline constexpr std::size_t MAX_ROUTE_ENTRIES = 6;

// Full verification of received bytes; borrows them.
struct VerifiedUnpackedData {
  SerializedDataRef fields;
  block::BlockRef block;
  Digest block_digest;
  crypto::VerifyingKey signer;
  // Valid (a command whose signature verified) or None (no command and no command fields).
  CommandSignatureVerdict command;

  static std::expected<VerifiedUnpackedData, EnvelopeError> from_bytes(platform::ByteView bytes);
  // The form for received envelopes: a proof-of-work claim above `ceiling` (what the local
  // policy or the relay would itself require) is refused without hashing, with the text of
  // pow::claim_within. An earlier answer over the block's proof stands in for the check
  // (pow/verify.hpp).
  static std::expected<VerifiedUnpackedData, EnvelopeError> from_bytes_within(
      platform::ByteView bytes, const pow::CheckCeiling& ceiling, const pow::CheckedProof* earlier = nullptr);

  UnpackedData into_owned() const;
};

struct Packager {
  // With trust_mined, the serialization is checked against the freshly mined block instead
  // of recomputing its proof. A time to live above 48 hours is clamped.
  static std::expected<std::vector<std::uint8_t>, EnvelopeError> pack_block(
      const crypto::SigningKey& signing_key, bool trust_mined, const block::MinedBlock& block,
      std::optional<std::string_view> target, std::optional<std::uint16_t> command, bool unsigned_envelope,
      std::optional<std::uint32_t> ttl);

  // pack_block that always checks the proof of work.
  static std::expected<std::vector<std::uint8_t>, EnvelopeError> pack_with_ttl(
      const crypto::SigningKey& signing_key, const block::MinedBlock& block,
      std::optional<std::string_view> target, std::optional<std::uint16_t> command, bool unsigned_envelope,
      std::optional<std::uint32_t> ttl);

  // A bound on the size of the envelope pack_block would write for this routed block
  // without command, target or command signature: never below the real size.
  static std::expected<std::size_t, EnvelopeError> signed_routed_packet_size_bound_without_command(
      const block::Block& block);

  static std::expected<VerifiedUnpackedData, EnvelopeError> unpack_verified(platform::ByteView bytes) {
    return VerifiedUnpackedData::from_bytes(bytes);
  }
  static std::expected<VerifiedUnpackedData, EnvelopeError> unpack_verified_within(
      platform::ByteView bytes, const pow::CheckCeiling& ceiling,
      const pow::CheckedProof* earlier = nullptr) {
    return VerifiedUnpackedData::from_bytes_within(bytes, ceiling, earlier);
  }

  // With parse_only, only the envelope is read: no signature, author, command or proof of
  // work is checked, and the result is still marked verified.
  static std::expected<UnpackedData, EnvelopeError> unpack(platform::ByteView bytes, bool parse_only);
};

}  // namespace relay_lib::api
