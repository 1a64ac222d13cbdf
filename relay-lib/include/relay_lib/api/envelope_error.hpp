#pragma once
// The errors of reading, checking, writing and sending signed envelopes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace relay_lib::api {

struct EnvelopeError {
  enum class Kind : std::uint8_t {
    Record,  // detail: the verifier's text
    SessionValidationRequired,
    NegativeTtl,
    CommandKey,  // detail: the key's text
    CsigLength,
    Serializer,  // detail: the record's text
    Block,       // detail: the block's text
    AuthorMismatch,
    SignerKey,        // detail: the key's text; key: the start of the key text as received
    SignatureLength,  // size: the signature's length
    InvalidSignature,
    CommandSignatureRefused,
    Pow,  // detail: the claim's refusal
    NoValidPow,
    CommandsMustSign,
    BlockTooLarge,  // size: the serialized block's length
    CapacityOverflow,
    NoOuterHop,
    RouteTooLong,
    BoundOverflow,
    RawPayloadTooLarge,
    Send,  // detail: the relay connection's text
  };
  Kind kind;
  std::string detail;
  std::string key;
  std::size_t size = 0;

  EnvelopeError(Kind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}  // NOLINT
  bool operator==(const EnvelopeError&) const = default;
};

// The display text.
std::string to_string(const EnvelopeError& error);

}  // namespace relay_lib::api
