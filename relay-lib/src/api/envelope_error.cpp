/*
 * Turns an EnvelopeError into the text shown to people. Some kinds have fixed wording, and others
 * are built from the detail, key or size that the failing code stored in the error, so those
 * fields must be set before the error is returned.
 */
#include "relay_lib/api/envelope_error.hpp"

#include "relay_lib/api/packager.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace relay_lib::api {

std::string to_string(const EnvelopeError& error) {
  using Kind = EnvelopeError::Kind;
  switch (error.kind) {
    case Kind::Record: return "FlatBuffer envelope error: " + error.detail;
    case Kind::SessionValidationRequired: return "session-authenticated envelope requires session validation";
    case Kind::NegativeTtl: return "negative envelope TTL";
    // These four pass on a message that was already worded by the layer that failed, so an error
    // raised without detail prints as an empty string.
    case Kind::CommandKey:
    case Kind::Block:
    case Kind::Pow:
    case Kind::Send: return error.detail;
    case Kind::CsigLength: return "Invalid csig length";
    // Nested text is expected here: the packager wraps a parse failure in this kind, giving
    // "Serializer error: FlatBuffer envelope error: ..." for a malformed record.
    case Kind::Serializer: return "Serializer error: " + error.detail;
    case Kind::AuthorMismatch: return "block author does not match envelope signer";
    // The packager cuts the key to a short prefix before storing it, so a long key from the wire
    // does not fill the message.
    case Kind::SignerKey: return "Failed to parse public key '" + error.key + "': " + error.detail;
    case Kind::SignatureLength:
      return "Invalid signature length: expected " + std::to_string(crypto::SIGNATURE_LEN) + ", got " +
             std::to_string(error.size);
    case Kind::InvalidSignature: return "Invalid envelope signature";
    case Kind::CommandSignatureRefused: return "command signature is missing, invalid, or unexpected";
    case Kind::NoValidPow: return "signed block does not contain valid proof-of-work";
    case Kind::CommandsMustSign: return "command envelopes cannot skip signing";
    case Kind::BlockTooLarge:
      return "Serialized block exceeds maximum size: " + std::to_string(error.size) + " > " +
             std::to_string(MAX_SERIALIZED_BLOCK_BYTES) + " bytes";
    case Kind::CapacityOverflow: return "envelope builder capacity overflow";
    case Kind::NoOuterHop: return "signed routed packet has no outer hop";
    case Kind::RouteTooLong: return "signed routed packet exceeds the route length limit";
    case Kind::BoundOverflow: return "signed routed packet size bound overflow";
    case Kind::RawPayloadTooLarge: return "signed routed packet raw payload exceeds the wire size limit";
  }
  // Reached only by a kind value that the switch does not list.
  return "envelope error";
}

}  // namespace relay_lib::api
