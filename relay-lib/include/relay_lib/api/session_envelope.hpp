#pragma once
// Session envelopes: envelopes authenticated by a list of session proofs (one tag per peer
// session the packet travels under, the endpoint session last) instead of a signature.
// The builder for the first hop, the validating zero-copy reader with its proof iterator
// and recipient-stage check, and a light timestamp reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/session/types.hpp"

namespace korvanemesh::block {
struct BlockWire;
}
namespace korvanemesh::session_authentication {
struct SessionRecordProof;
}

namespace relay_lib::api {

inline constexpr std::size_t MAX_SESSION_ENVELOPE_BYTES = 1'049'088;  // 1 MiB + 512
inline constexpr std::size_t MAX_SESSION_BLOCK_BYTES = 1'048'576;
inline constexpr std::size_t MIN_SESSION_PROOFS = 2;
inline constexpr std::size_t MAX_SESSION_PROOFS = 13;
inline constexpr std::uint16_t SESSION_AUTHENTICATION_VERSION = 1;

using crypto::session::SessionProof;

class SessionEnvelopeError {
 public:
  enum class Kind : std::uint8_t {
    EnvelopeTooLarge,            // actual, limit
    MalformedEnvelope,           // text
    MissingOwner,
    InvalidOwner,
    MissingBlock,
    BlockTooLarge,               // actual, limit
    MalformedBlock,              // text
    OwnerMismatch,
    InvalidOriginalRoute,
    EmptyOriginalRoute,
    InvalidProofCount,           // count
    InvalidSessionIdLength,      // length
    InvalidTagLength,            // length
    DuplicateSessionId,
    MissingEndpointProof,
    LegacyAuthenticationFields,
    InvalidRecipientStage,
    FirstHopMismatch,
    SizeOverflow,
  };

  SessionEnvelopeError(Kind kind) : kind_(kind) {}  // NOLINT: the plain variants convert from their kind
  static SessionEnvelopeError envelope_too_large(std::uint64_t actual) {
    return {Kind::EnvelopeTooLarge, actual, MAX_SESSION_ENVELOPE_BYTES};
  }
  static SessionEnvelopeError block_too_large(std::uint64_t actual) {
    return {Kind::BlockTooLarge, actual, MAX_SESSION_BLOCK_BYTES};
  }
  static SessionEnvelopeError malformed_envelope(std::string text) { return {Kind::MalformedEnvelope, std::move(text)}; }
  static SessionEnvelopeError malformed_block(std::string text) { return {Kind::MalformedBlock, std::move(text)}; }
  static SessionEnvelopeError invalid_proof_count(std::uint64_t count) { return {Kind::InvalidProofCount, count, 0}; }
  static SessionEnvelopeError invalid_session_id_length(std::uint64_t length) {
    return {Kind::InvalidSessionIdLength, length, 0};
  }
  static SessionEnvelopeError invalid_tag_length(std::uint64_t length) { return {Kind::InvalidTagLength, length, 0}; }

  Kind kind() const { return kind_; }
  // EnvelopeTooLarge and BlockTooLarge: the size; InvalidProofCount: the count; the
  // length variants: the length.
  std::uint64_t value() const { return value_; }
  std::uint64_t limit() const { return limit_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const SessionEnvelopeError&, const SessionEnvelopeError&) = default;

 private:
  SessionEnvelopeError(Kind kind, std::uint64_t value, std::uint64_t limit) : kind_(kind), value_(value), limit_(limit) {}
  SessionEnvelopeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::uint64_t value_ = 0;
  std::uint64_t limit_ = 0;
  std::string text_;
};

std::string to_string(const SessionEnvelopeError& error);
// The variant's name, with its fields ("EnvelopeTooLarge { actual: 5, limit: 4 }").
std::string debug_string(const SessionEnvelopeError& error);

// A session envelope under construction.
struct SessionEnvelope {
  std::string owner;  // the owner's 43-character key text
  std::vector<std::uint8_t> block;
  std::vector<SessionProof> proofs;
  std::optional<std::string> target;
  std::optional<std::vector<std::uint8_t>> circuit_hop;

  // Addressed to the circuit's first hop: no target, circuit_hop = the block's route entry.
  static std::expected<SessionEnvelope, SessionEnvelopeError> for_first_hop(const crypto::VerifyingKey& owner,
                                                                            std::vector<std::uint8_t> block,
                                                                            std::vector<SessionProof> proofs);
  // for_first_hop and serialize in one step, for a caller that holds the owner's key text
  // (the block check compares the block's author with it): the same checks and bytes,
  // without the owned copies.
  static std::expected<SerializedEnvelope, SessionEnvelopeError> serialize_for_first_hop(
      std::string_view owner_text, platform::ByteView block, std::span<const SessionProof> proofs);

  std::expected<SerializedEnvelope, SessionEnvelopeError> serialize() const;
};

// Iterates the proofs of a validated envelope from either end.
class SessionProofIter {
 public:
  using Proofs = flatbuffers::Vector<flatbuffers::Offset<korvanemesh::session_authentication::SessionRecordProof>>;

  explicit SessionProofIter(const Proofs* proofs) : proofs_(proofs), front_(0), back_(proofs ? proofs->size() : 0) {}

  // Nothing once the two ends meet.
  std::optional<std::expected<SessionProof, SessionEnvelopeError>> next();
  std::optional<std::expected<SessionProof, SessionEnvelopeError>> next_back();
  std::size_t remaining() const { return back_ - front_; }

 private:
  const Proofs* proofs_;
  std::size_t front_;
  std::size_t back_;
};

struct EndpointStage {
  std::string_view expected_target;  // the recipient's own identity
};
struct RelayStage {
  std::uint16_t hop_index = 0;  // 0 is the first hop
};
using RecipientStage = std::variant<EndpointStage, RelayStage>;

// A validated session envelope inside received bytes; it lives no longer than they do.
// (Bytes that are not 16-byte aligned are read from aligned copies this view shares.)
class SessionEnvelopeRef {
 public:
  // Nothing when the bytes are a valid envelope without session proofs: a plain envelope.
  static std::expected<std::optional<SessionEnvelopeRef>, SessionEnvelopeError> from_bytes(platform::ByteView bytes);
  // The block's timestamp, with no owner, route or proof checks.
  static std::expected<std::uint64_t, SessionEnvelopeError> timestamp_from_bytes(platform::ByteView bytes);

  std::expected<SessionProof, SessionEnvelopeError> endpoint_proof() const;
  std::expected<void, SessionEnvelopeError> validate_recipient_stage(const RecipientStage& stage) const;
  SessionProofIter proofs() const { return SessionProofIter(proofs_); }

  std::string_view owner_text() const { return owner_text_; }
  const crypto::VerifyingKey& owner() const { return owner_; }
  platform::ByteView block() const { return block_; }
  // The block's payload field (the sealed endpoint record).
  platform::ByteView block_payload() const;
  std::uint64_t block_timestamp() const;
  platform::ByteView outer_route() const;
  const std::optional<std::string_view>& target() const { return target_; }
  const std::optional<platform::ByteView>& circuit_hop() const { return circuit_hop_; }
  const crypto::session::Digest& block_digest() const { return block_digest_; }

 private:
  SessionEnvelopeRef(crypto::VerifyingKey owner) : owner_(std::move(owner)) {}

  std::string_view owner_text_;
  crypto::VerifyingKey owner_;
  platform::ByteView block_;
  const korvanemesh::block::BlockWire* block_root_ = nullptr;
  const SessionProofIter::Proofs* proofs_ = nullptr;
  std::optional<std::string_view> target_;
  std::optional<platform::ByteView> circuit_hop_;
  crypto::session::Digest block_digest_{};
  std::shared_ptr<const void> envelope_storage_;
  std::shared_ptr<const void> block_storage_;
};

}  // namespace relay_lib::api
