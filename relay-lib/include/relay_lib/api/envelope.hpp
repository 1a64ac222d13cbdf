#pragma once
// The signed envelope: one serialized block, its author's Ed25519 signature over the
// block's BLAKE3 digest, and the routing and command fields relays read. The writer,
// the zero-copy readers and the signature and command-signature checks.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "relay_lib/api/envelope_error.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace relay_lib::api {

using Digest = std::array<std::uint8_t, 32>;

// Writers start the block on this boundary so that readers can read it in place. Over a
// writer that aligns to 4 bytes it costs at most BLOCK_ALIGNMENT_PADDING bytes: up to 15
// before the block and up to 12 to round the finished buffer to the boundary.
inline constexpr std::size_t BLOCK_ALIGNMENT = 16;
inline constexpr std::size_t BLOCK_ALIGNMENT_PADDING = (BLOCK_ALIGNMENT - 1) + (BLOCK_ALIGNMENT - 4);

// A finished envelope in the builder's own buffer.
class SerializedEnvelope {
 public:
  explicit SerializedEnvelope(flatbuffers::DetachedBuffer buffer) : buffer_(std::move(buffer)) {}

  platform::ByteView as_slice() const { return {buffer_.data(), buffer_.size()}; }
  std::vector<std::uint8_t> into_vec() &&;

 private:
  flatbuffers::DetachedBuffer buffer_;
};

struct CommandPart {
  std::optional<platform::ByteView> csig;
  std::optional<std::string_view> cpub;
  std::optional<std::uint16_t> cmd;
};

struct CircuitPart {
  std::optional<platform::ByteView> circuit_hop;
  std::optional<platform::ByteView> circuit_proof;
};

struct Serializer {
  // Writes a plain envelope (never session proofs). Zero cmd and ttl are not written. The
  // caller keeps the total within 2^31 bytes.
  static SerializedEnvelope serialize_data_with_pk_str_and_circuit_owned(
      std::string_view pub_key, platform::ByteView sig, platform::ByteView data, std::optional<std::string_view> target,
      const CommandPart& command, std::optional<std::int32_t> ttl, const CircuitPart& circuit);

  // BLAKE3(label || block digest || cmd as 2 bytes little-endian), what csig signs.
  static Digest command_signature_digest_from_block_digest(std::span<const std::uint8_t, 32> block_digest,
                                                          std::uint16_t cmd);
};

// The owned copy of an envelope's fields, with the verdicts unpacking fills in.
struct UnpackedData {
  std::string pub_key;
  std::vector<std::uint8_t> sig;
  std::vector<std::uint8_t> data;
  std::optional<std::string> target;
  std::optional<std::uint16_t> cmd;
  std::optional<std::vector<std::uint8_t>> csig;
  std::optional<std::string> cpub;
  std::optional<std::int32_t> ttl;
  std::optional<std::vector<std::uint8_t>> circuit_hop;
  std::optional<std::vector<std::uint8_t>> circuit_proof;
  bool verified = false;
  // Absent when no command signature was checked; true when one verified.
  std::optional<bool> command_verified;

  bool operator==(const UnpackedData&) const = default;
};

// A borrowed view of a plain envelope's fields; valid while the bytes live.
struct SerializedDataRef {
  std::string_view pub_key;
  platform::ByteView sig;
  platform::ByteView data;
  std::optional<std::string_view> target;
  std::optional<std::uint16_t> cmd;  // present only when non-zero
  std::optional<platform::ByteView> csig;
  std::optional<std::string_view> cpub;
  std::optional<std::int32_t> ttl;  // present only when non-zero
  std::optional<platform::ByteView> circuit_hop;
  std::optional<platform::ByteView> circuit_proof;
  // The aligned copy the views point into, when the bytes could not be read in place.
  std::shared_ptr<const void> storage;

  // Refuses envelopes with session proofs, which only the session reader takes.
  static std::expected<SerializedDataRef, EnvelopeError> from_bytes(platform::ByteView bytes);
  UnpackedData into_owned() const;
};

// A key text together with its parsed key, to save parsing one sender's key for every
// envelope.
struct PreparedSigner {
  std::string key_text;
  crypto::VerifyingKey key;
};

enum class CommandSignatureVerdict : std::uint8_t { None, Valid, Invalid };

// The command fields of an envelope whose block (with this digest) `signer` signed: None
// without command fields; Invalid for a command without its signature, command fields
// without a command, another key, or a wrong signature. Errors: the key parser's text, or
// "Invalid csig length".
std::expected<CommandSignatureVerdict, EnvelopeError> command_signature_verdict(
    const SerializedDataRef& fields, const crypto::VerifyingKey& signer, const Digest& block_digest);

class VerifiedEnvelopeRef;

// A plain envelope's fields, with ttl kept only when positive.
class EnvelopeRef {
 public:
  static std::expected<EnvelopeRef, EnvelopeError> from_bytes(platform::ByteView bytes);
  // Refuses a negative ttl with "negative envelope TTL".
  static std::expected<EnvelopeRef, EnvelopeError> from_bytes_with_nonnegative_ttl(platform::ByteView bytes);

  // The envelope with its signature checked, or nothing (refusals carry no reason).
  std::optional<VerifiedEnvelopeRef> verify() const;
  std::optional<VerifiedEnvelopeRef> verify_with_prepared_signer(const PreparedSigner* signer) const;

  const SerializedDataRef& fields() const { return fields_; }

 private:
  explicit EnvelopeRef(SerializedDataRef fields) : fields_(fields) {}
  SerializedDataRef fields_;
};

class VerifiedEnvelopeRef {
 public:
  VerifiedEnvelopeRef(EnvelopeRef envelope, crypto::VerifyingKey signer, const Digest& block_digest)
      : envelope_(envelope), signer_(std::move(signer)), block_digest_(block_digest) {}

  // command_signature_verdict of this envelope's fields under its signer.
  std::expected<CommandSignatureVerdict, EnvelopeError> verify_command_signature() const;

  const EnvelopeRef& envelope() const { return envelope_; }
  const SerializedDataRef& fields() const { return envelope_.fields(); }
  const crypto::VerifyingKey& signer() const { return signer_; }
  const Digest& block_digest() const { return block_digest_; }

 private:
  EnvelopeRef envelope_;
  crypto::VerifyingKey signer_;
  Digest block_digest_;
};

}  // namespace relay_lib::api
