/*
 * Builds, writes and reads envelopes authenticated by per-session proofs instead of a signature.
 * On the way out, check_first_hop validates block and proofs, and serialize then enforces the
 * recipient and size rules while writing. On the way in, SessionEnvelopeRef::from_bytes repeats
 * the structural rules and returns views together with any storage they need. Nothing here tests
 * whether a proof's tag is correct: the code checks lengths, counts and duplicates, and exposes
 * the proofs to its caller. An envelope names either a target or a circuit hop, not both.
 */
#include "relay_lib/api/session_envelope.hpp"

#include <algorithm>
#include <limits>

#include "../util/verify_flatbuffer.hpp"
#include "platform/blake3.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/block_generated.h"
#include "relay_lib/schema/envelope_generated.h"

namespace relay_lib::api {

namespace wire = korvanemesh::wire;
namespace block_wire = korvanemesh::block;
namespace auth_wire = korvanemesh::session_authentication;
using EnvelopeKind = SessionEnvelopeError::Kind;

namespace {

// Depth 4 and 15 tables: the envelope, its authentication and at most 13 proofs.
constexpr platform::VerifyLimits ENVELOPE_LIMITS{.max_bytes = MAX_SESSION_ENVELOPE_BYTES, .max_depth = 4,
                                                 .max_tables = 15};
// Depth 2 and 2 tables: the block and at most one route entry.
constexpr platform::VerifyLimits BLOCK_LIMITS{.max_bytes = MAX_SESSION_BLOCK_BYTES, .max_depth = 2, .max_tables = 2};

// Takes its argument as an error so that a bare kind converts on the way in, letting call sites
// pass either form.
std::unexpected<SessionEnvelopeError> envelope_failure(SessionEnvelopeError error) {
  return std::unexpected(std::move(error));
}

// Both ends are included. Code that fills arrays of MAX_SESSION_PROOFS elements relies on this
// having passed.
bool in_proof_range(std::size_t count) { return count >= MIN_SESSION_PROOFS && count <= MAX_SESSION_PROOFS; }

// The block's presence, size and structure under the limited verifier: all that the
// timestamp reader asks of it.
std::expected<util::VerifiedRecord<block_wire::BlockWire>, SessionEnvelopeError> verify_block(
    platform::ByteView block) {
  // Tested apart from the verifier so that an absent block gets its own error instead of being
  // reported as malformed.
  if (block.empty()) return envelope_failure(EnvelopeKind::MissingBlock);
  if (block.size() > MAX_SESSION_BLOCK_BYTES)
    return envelope_failure(SessionEnvelopeError::block_too_large(block.size()));
  auto record = util::verify_record<block_wire::BlockWire>(block, BLOCK_LIMITS);
  if (!record)
    return envelope_failure(
        SessionEnvelopeError::malformed_block(std::string(platform::to_string(record.error()))));
  return std::move(*record);
}

// verify_block, then the author and exactly one non-empty original route.
std::expected<util::VerifiedRecord<block_wire::BlockWire>, SessionEnvelopeError> check_block(
    platform::ByteView block, std::string_view owner_text) {
  auto record = verify_block(block);
  if (!record) return record;
  const block_wire::BlockWire& root = *record->root;
  // A missing author counts as a mismatch. The comparison is on text, so both fields must use the
  // same spelling of the key.
  if (root.pub_key() == nullptr || root.pub_key()->string_view() != owner_text) return envelope_failure(EnvelopeKind::OwnerMismatch);
  // Exactly one entry is required because outer_route later reads entry 0 without testing again.
  if (root.route() == nullptr || root.route()->size() != 1) return envelope_failure(EnvelopeKind::InvalidOriginalRoute);
  const auto* entry = root.route()->Get(0)->data();
  if (entry == nullptr || entry->size() == 0) return envelope_failure(EnvelopeKind::EmptyOriginalRoute);
  return record;
}

// The lengths are checked before copying because the destination arrays have a fixed size: a
// longer field would write past them, and a shorter one would leave part of the output unset.
std::expected<SessionProof, SessionEnvelopeError> read_proof(const auth_wire::SessionRecordProof& proof) {
  platform::ByteView id = util::byte_view(proof.session_id());
  if (id.size() != crypto::session::SESSION_ID_LEN)
    return envelope_failure(SessionEnvelopeError::invalid_session_id_length(id.size()));
  platform::ByteView tag = util::byte_view(proof.tag());
  if (tag.size() != crypto::session::TAG_LEN)
    return envelope_failure(SessionEnvelopeError::invalid_tag_length(tag.size()));
  SessionProof out;
  std::copy(id.begin(), id.end(), out.session_id.begin());
  std::copy(tag.begin(), tag.end(), out.tag.begin());
  out.sequence = proof.sequence();
  return out;
}

std::expected<util::VerifiedRecord<wire::Envelope>, SessionEnvelopeError> verify_envelope(
    platform::ByteView bytes) {
  // Checked before the verifier runs, so an oversized input is refused without being walked or
  // copied.
  if (bytes.size() > MAX_SESSION_ENVELOPE_BYTES)
    return envelope_failure(SessionEnvelopeError::envelope_too_large(bytes.size()));
  auto record = util::verify_record<wire::Envelope>(bytes, ENVELOPE_LIMITS);
  if (!record)
    return envelope_failure(
        SessionEnvelopeError::malformed_envelope(std::string(platform::to_string(record.error()))));
  return std::move(*record);
}

// The owner's key from its canonical text, or nothing. Envelopes of one peer carry the same
// owner again and again, and parsing (base64 and point decompression) is the costliest
// step of validation, so each thread keeps the last owners it accepted.
std::optional<crypto::VerifyingKey> parse_owner(std::string_view text) {
  // The text is held by value because the caller's view points into a message that will be gone by
  // the next lookup.
  struct Entry {
    std::array<char, crypto::KEY_TEXT_LEN> text;
    crypto::VerifyingKey key;
  };
  constexpr std::size_t CACHED_OWNERS = 8;
  // One cache per thread, so no lock is needed. The cost is that each thread parses an owner once
  // for itself.
  thread_local std::array<std::optional<Entry>, CACHED_OWNERS> cache;
  thread_local std::size_t next_slot = 0;

  // Anything of another length cannot be canonical, and the fixed-size copy into the entry below
  // depends on this test.
  if (text.size() != crypto::KEY_TEXT_LEN) return std::nullopt;
  for (const auto& entry : cache) {
    if (entry && std::string_view(entry->text.data(), entry->text.size()) == text) return entry->key;
  }
  auto key = crypto::AsymCrypt::verifying_key_from_string(text);
  // Only the canonical text names a key: other alphabets and padding are refused.
  if (!key || crypto::AsymCrypt::verifying_key_to_string(*key) != text) return std::nullopt;
  Entry entry{{}, *key};
  std::copy(text.begin(), text.end(), entry.text.begin());
  // Slots are reused in turn, whatever their last use: with 8 slots the ninth new owner overwrites
  // the first. Refused texts return before this point, so bad input cannot push out accepted
  // owners.
  cache[next_slot] = std::move(entry);
  next_slot = (next_slot + 1) % CACHED_OWNERS;
  return std::move(*key);
}

// Fields that belong to signed envelopes. target and circuit_hop are not listed because session
// envelopes use them too, under the recipient rule.
bool has_legacy_fields(const wire::Envelope& envelope) {
  return envelope.sig() != nullptr || envelope.cmd() != 0 || envelope.csig() != nullptr ||
         envelope.cpub() != nullptr || envelope.ttl() != 0 || envelope.circuit_proof() != nullptr;
}

}  // namespace

std::string to_string(const SessionEnvelopeError& error) {
  // Converted for every kind to keep the cases short; kinds that carry no numbers ignore both
  // strings.
  const std::string value = std::to_string(error.value());
  const std::string limit = std::to_string(error.limit());
  switch (error.kind()) {
    case EnvelopeKind::EnvelopeTooLarge: return "Session envelope exceeds the receive limit: " + value + " > " + limit;
    case EnvelopeKind::MalformedEnvelope: return "Malformed session envelope: " + error.text();
    case EnvelopeKind::MissingOwner: return "Session envelope owner is missing";
    case EnvelopeKind::InvalidOwner: return "Session envelope owner is invalid";
    case EnvelopeKind::MissingBlock: return "Session envelope block is missing";
    case EnvelopeKind::BlockTooLarge: return "Session envelope block exceeds the block limit: " + value + " > " + limit;
    case EnvelopeKind::MalformedBlock: return "Malformed session envelope block: " + error.text();
    case EnvelopeKind::OwnerMismatch: return "Session envelope owner does not match the block author";
    case EnvelopeKind::InvalidOriginalRoute: return "Session envelope block must contain exactly one original route";
    case EnvelopeKind::EmptyOriginalRoute: return "Session envelope original route is empty";
    case EnvelopeKind::InvalidProofCount: return "Session envelope has an invalid proof count: " + value;
    case EnvelopeKind::InvalidSessionIdLength: return "Session envelope proof has an invalid session ID length: " + value;
    case EnvelopeKind::InvalidTagLength: return "Session envelope proof has an invalid tag length: " + value;
    case EnvelopeKind::DuplicateSessionId: return "Session envelope contains a duplicate session ID";
    case EnvelopeKind::MissingEndpointProof: return "Session envelope endpoint proof is missing";
    case EnvelopeKind::LegacyAuthenticationFields: return "Session envelope contains legacy authentication fields";
    case EnvelopeKind::InvalidRecipientStage: return "Session envelope recipient fields are invalid for the recipient stage";
    case EnvelopeKind::FirstHopMismatch: return "Session envelope first hop does not match the immutable block route";
    case EnvelopeKind::SizeOverflow: return "Session envelope size calculation overflowed";
  }
  // Reached only by a kind value that the switch does not list.
  return "Session envelope error";
}

// Gives the kind's name with its stored values, for example "InvalidProofCount(0)", where
// to_string gives a sentence.
std::string debug_string(const SessionEnvelopeError& error) {
  // Indexed by the numeric value of the kind, so the names must stand in the enum's order. A new
  // kind needs its name at the same position; without it later names shift, or the index runs past
  // the end.
  static constexpr std::string_view NAMES[] = {
      "EnvelopeTooLarge",    "MalformedEnvelope",      "MissingOwner",         "InvalidOwner",
      "MissingBlock",        "BlockTooLarge",          "MalformedBlock",       "OwnerMismatch",
      "InvalidOriginalRoute", "EmptyOriginalRoute",    "InvalidProofCount",    "InvalidSessionIdLength",
      "InvalidTagLength",    "DuplicateSessionId",     "MissingEndpointProof", "LegacyAuthenticationFields",
      "InvalidRecipientStage", "FirstHopMismatch",     "SizeOverflow"};
  std::string name(NAMES[static_cast<std::size_t>(error.kind())]);
  switch (error.kind()) {
    case EnvelopeKind::EnvelopeTooLarge:
    case EnvelopeKind::BlockTooLarge:
      return name + " { actual: " + std::to_string(error.value()) + ", limit: " + std::to_string(error.limit()) + " }";
    case EnvelopeKind::MalformedEnvelope:
    case EnvelopeKind::MalformedBlock: return name + "(\"" + error.text() + "\")";
    case EnvelopeKind::InvalidProofCount:
    case EnvelopeKind::InvalidSessionIdLength:
    case EnvelopeKind::InvalidTagLength: return name + "(" + std::to_string(error.value()) + ")";
    default: return name;
  }
}

namespace session_envelope_writer {

// The block check and the proofs' check of a first-hop envelope; the block's outer route
// entry, a view into the block.
std::expected<platform::ByteView, SessionEnvelopeError> check_first_hop(
    platform::ByteView block, std::string_view owner_text, std::span<const SessionProof> proofs) {
  // The record may own an aligned copy of the block, and it ends with this function. That is why
  // the route is returned as a view of the caller's bytes instead.
  auto record = check_block(block, owner_text);
  if (!record) return envelope_failure(record.error());
  const auto* entry = record->root->route()->Get(0)->data();
  // The view must point into the caller's block, not into an aligned copy of it.
  const std::size_t offset = static_cast<std::size_t>(entry->data() - record->bytes.data());
  // The copy has the same layout as the original, so a position carries over: an entry 120 bytes
  // into the record and 32 bytes long becomes block.subspan(120, 32).
  const platform::ByteView outer_route = block.subspan(offset, entry->size());
  // Comes before the pairwise comparison and so bounds it: 13 proofs need at most 78 comparisons.
  if (!in_proof_range(proofs.size()))
    return envelope_failure(SessionEnvelopeError::invalid_proof_count(proofs.size()));
  for (std::size_t i = 1; i < proofs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (proofs[i].session_id == proofs[j].session_id) return envelope_failure(EnvelopeKind::DuplicateSessionId);
    }
  }
  return outer_route;
}

}  // namespace session_envelope_writer

// Takes ownership of block and proofs. The hop is filled from the block's own route and the target
// left empty, which is the form a relay at hop 0 expects.
std::expected<SessionEnvelope, SessionEnvelopeError> SessionEnvelope::for_first_hop(const crypto::VerifyingKey& owner,
                                                                                   std::vector<std::uint8_t> block,
                                                                                   std::vector<SessionProof> proofs) {
  std::string owner_text = crypto::AsymCrypt::verifying_key_to_string(owner);
  auto outer_route = session_envelope_writer::check_first_hop(block, owner_text, proofs);
  if (!outer_route) return envelope_failure(outer_route.error());
  // A copy, so the envelope's hop stays valid apart from the block it came from.
  std::vector<std::uint8_t> hop(outer_route->begin(), outer_route->end());
  return SessionEnvelope{std::move(owner_text), std::move(block), std::move(proofs), std::nullopt, std::move(hop)};
}

namespace session_envelope_writer {

// What an envelope is written from, borrowed.
struct Parts {
  std::string_view owner;
  platform::ByteView block;
  // At most one of target and circuit_hop may be set; serialize enforces this, while write takes
  // the parts as given.
  std::optional<std::string_view> target;
  std::optional<platform::ByteView> circuit_hop;
  std::span<const SessionProof> proofs;
};

// The envelope's table; with align_block the block starts on a 16-byte boundary.
flatbuffers::FlatBufferBuilder write(const Parts& envelope, std::size_t capacity, bool align_block) {
  // The builder copies everything it is given, so the borrowed parts are no longer needed once
  // write returns.
  flatbuffers::FlatBufferBuilder builder(capacity);
  auto owner_offset = builder.CreateString(envelope.owner.data(), envelope.owner.size());
  // Applies to the very next vector, so nothing may be written between this line and the block.
  if (align_block) builder.ForceVectorAlignment(envelope.block.size(), 1, BLOCK_ALIGNMENT);
  auto block_offset = builder.CreateVector(envelope.block.data(), envelope.block.size());
  // Left null when the part is absent; the table then omits the field and the reader sees it as
  // missing.
  flatbuffers::Offset<flatbuffers::String> target_offset;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> hop_offset;
  if (envelope.target) target_offset = builder.CreateString(envelope.target->data(), envelope.target->size());
  if (envelope.circuit_hop) hop_offset = builder.CreateVector(envelope.circuit_hop->data(), envelope.circuit_hop->size());
  // The caller checked the count (at most MAX_SESSION_PROOFS).
  std::array<flatbuffers::Offset<auth_wire::SessionRecordProof>, MAX_SESSION_PROOFS> proof_offsets;
  std::size_t count = 0;
  for (const SessionProof& proof : envelope.proofs) {
    // Each proof's two vectors must be complete before its table is started, and all proofs before
    // the list that refers to them.
    auto id = builder.CreateVector(proof.session_id.data(), proof.session_id.size());
    auto tag = builder.CreateVector(proof.tag.data(), proof.tag.size());
    proof_offsets[count++] = auth_wire::CreateSessionRecordProof(builder, id, proof.sequence, tag);
  }
  // Proofs keep the caller's order. That matters because endpoint_proof takes the last one.
  auto proof_list = builder.CreateVector(proof_offsets.data(), count);
  auto authentication = wire::CreateSessionEnvelopeAuthentication(builder, SESSION_AUTHENTICATION_VERSION, proof_list);
  // Opened only now, after all nested data: starting another string, vector or table while this
  // one is open is not allowed by FlatBuffers.
  wire::EnvelopeBuilder table(builder);
  table.add_session_authentication(authentication);
  table.add_circuit_hop(hop_offset);
  table.add_target(target_offset);
  table.add_data(block_offset);
  table.add_pub_key(owner_offset);
  builder.Finish(table.Finish());
  return builder;
}

std::expected<SerializedEnvelope, SessionEnvelopeError> serialize(const Parts& parts) {
  // With a target, it must be non-empty and no hop may be present. Without one, a non-empty hop is
  // required. The reader applies the same rule, so an envelope refused here would also be refused
  // on receipt.
  const bool recipient_fields_valid = parts.target ? !parts.target->empty() && !parts.circuit_hop
                                                   : parts.circuit_hop.has_value() && !parts.circuit_hop->empty();
  if (!recipient_fields_valid) return envelope_failure(EnvelopeKind::InvalidRecipientStage);
  if (!in_proof_range(parts.proofs.size()))
    return envelope_failure(SessionEnvelopeError::invalid_proof_count(parts.proofs.size()));

  // A running sum of the content, used to refuse an oversized envelope before any buffer is
  // allocated. Each addition is tested against the room left, so the sum cannot wrap to a small
  // value that passes the limit.
  std::size_t size = parts.owner.size();
  for (std::size_t part : {parts.block.size(), parts.target ? parts.target->size() : 0,
                           parts.circuit_hop ? parts.circuit_hop->size() : 0}) {
    if (part > std::numeric_limits<std::size_t>::max() - size) return envelope_failure(EnvelopeKind::SizeOverflow);
    size += part;
  }
  const std::size_t proof_bytes = 64 * parts.proofs.size();  // at most 13 proofs: cannot overflow
  if (proof_bytes > std::numeric_limits<std::size_t>::max() - size) return envelope_failure(EnvelopeKind::SizeOverflow);
  size += proof_bytes;
  if (size > MAX_SESSION_ENVELOPE_BYTES)
    return envelope_failure(SessionEnvelopeError::envelope_too_large(size));

  // The builder writes from the end of its buffer, which the allocator aligns to 16 bytes;
  // a reservation in whole 16-byte units therefore leaves the finished envelope (a multiple
  // of 16 bytes once the block is aligned) on a 16-byte boundary too, and readers of our own
  // envelopes read them in place instead of from a copy.
  const std::size_t wanted = std::min(size + proof_bytes + 256, MAX_SESSION_ENVELOPE_BYTES);
  // Rounds up to whole units of 16. For parts of 1000 bytes with 13 proofs, size is 1832, wanted
  // is 1832 + 832 + 256 = 2920, and capacity becomes 2928.
  const std::size_t capacity = (wanted + BLOCK_ALIGNMENT - 1) / BLOCK_ALIGNMENT * BLOCK_ALIGNMENT;
  flatbuffers::FlatBufferBuilder builder = write(parts, capacity, true);
  // An envelope that fits the limit only without the block's alignment padding is written
  // without it: readers take both forms (they read a misaligned block from an aligned copy).
  if (builder.GetSize() > MAX_SESSION_ENVELOPE_BYTES) builder = write(parts, capacity, false);
  // The finished size decides, because the earlier sum was only an estimate of the proofs and
  // framing.
  if (builder.GetSize() > MAX_SESSION_ENVELOPE_BYTES)
    return envelope_failure(SessionEnvelopeError::envelope_too_large(builder.GetSize()));
  return SerializedEnvelope(builder.Release());
}

}  // namespace session_envelope_writer

// Lends the members to the writer as views. The result has its own buffer and does not depend on
// this object afterwards.
std::expected<SerializedEnvelope, SessionEnvelopeError> SessionEnvelope::serialize() const {
  std::optional<std::string_view> target_view;
  if (target) target_view = *target;
  std::optional<platform::ByteView> hop_view;
  if (circuit_hop) hop_view = platform::ByteView(*circuit_hop);
  return session_envelope_writer::serialize({owner, block, target_view, hop_view, proofs});
}

// Gives the same envelope as for_first_hop followed by serialize, but borrows the block, proofs
// and route instead of first copying them into a SessionEnvelope. The block must stay unchanged
// during the call, since the hop is a view into it.
std::expected<SerializedEnvelope, SessionEnvelopeError> SessionEnvelope::serialize_for_first_hop(
    std::string_view owner_text, platform::ByteView block, std::span<const SessionProof> proofs) {
  auto outer_route = session_envelope_writer::check_first_hop(block, owner_text, proofs);
  if (!outer_route) return envelope_failure(outer_route.error());
  return session_envelope_writer::serialize({owner_text, block, std::nullopt, *outer_route, proofs});
}

std::optional<std::expected<SessionProof, SessionEnvelopeError>> SessionProofIter::next() {
  // front_ and back_ enclose the proofs not yet handed out, so next and next_back can be mixed
  // without returning one twice. The end is reached when they meet.
  if (front_ == back_) return std::nullopt;
  // The position advances even if the proof cannot be read, so an error does not make the caller
  // see the same proof again.
  return read_proof(*proofs_->Get(static_cast<flatbuffers::uoffset_t>(front_++)));
}

std::optional<std::expected<SessionProof, SessionEnvelopeError>> SessionProofIter::next_back() {
  if (front_ == back_) return std::nullopt;
  // back_ points one past the last remaining proof, so it is lowered before the read.
  return read_proof(*proofs_->Get(static_cast<flatbuffers::uoffset_t>(--back_)));
}

// Has three outcomes: an error for a bad envelope, an empty optional for a well-formed envelope
// without session authentication, and a filled reference otherwise. Callers need to test both
// layers before using the result.
std::expected<std::optional<SessionEnvelopeRef>, SessionEnvelopeError> SessionEnvelopeRef::from_bytes(
    platform::ByteView bytes) {
  auto record = verify_envelope(bytes);
  if (!record) return envelope_failure(record.error());
  const wire::Envelope& envelope = *record->root;
  const wire::SessionEnvelopeAuthentication* authentication = envelope.session_authentication();
  // Not an error, so a caller can go on to read the same bytes as an ordinary envelope.
  if (authentication == nullptr) return std::optional<SessionEnvelopeRef>();
  // An envelope uses one way of authenticating or the other. Mixing them is refused, so no reader
  // has to choose which one counts.
  if (has_legacy_fields(envelope)) return envelope_failure(EnvelopeKind::LegacyAuthenticationFields);

  if (envelope.pub_key() == nullptr || envelope.pub_key()->size() == 0) return envelope_failure(EnvelopeKind::MissingOwner);
  const std::string_view owner_text = envelope.pub_key()->string_view();
  auto owner = parse_owner(owner_text);
  if (!owner) return envelope_failure(EnvelopeKind::InvalidOwner);

  const platform::ByteView block = util::byte_view(envelope.data());
  // Ties the envelope to its block: the owner text must equal the block's author, and the single
  // route entry must be present.
  auto block_record = check_block(block, owner_text);
  if (!block_record) return envelope_failure(block_record.error());

  const bool recipient_fields_valid =
      envelope.circuit_hop() != nullptr ? envelope.target() == nullptr && envelope.circuit_hop()->size() != 0
                                        : envelope.target() != nullptr && envelope.target()->size() != 0;
  if (!recipient_fields_valid) return envelope_failure(EnvelopeKind::InvalidRecipientStage);

  const auto* proofs = authentication->proofs();
  if (!in_proof_range(proofs->size()))
    return envelope_failure(SessionEnvelopeError::invalid_proof_count(proofs->size()));
  // Left uninitialised on purpose: the search stops at seen.begin() + i, so only slots already
  // written are read. The range check above keeps i within the array.
  std::array<crypto::session::SessionId, MAX_SESSION_PROOFS> seen;
  for (flatbuffers::uoffset_t i = 0; i < proofs->size(); ++i) {
    auto proof = read_proof(*proofs->Get(i));
    if (!proof) return envelope_failure(proof.error());
    if (std::find(seen.begin(), seen.begin() + i, proof->session_id) != seen.begin() + i) {
      return envelope_failure(EnvelopeKind::DuplicateSessionId);
    }
    seen[i] = proof->session_id;
  }

  SessionEnvelopeRef ref(std::move(*owner));
  ref.owner_text_ = owner_text;
  // Refers to the verified bytes, which may be an aligned copy held by block_storage_ and not the
  // caller's memory.
  ref.block_ = block_record->bytes;
  ref.block_root_ = block_record->root;
  ref.proofs_ = proofs;
  if (envelope.target() != nullptr) ref.target_ = envelope.target()->string_view();
  if (envelope.circuit_hop() != nullptr) ref.circuit_hop_ = util::byte_view(envelope.circuit_hop());
  // Computed once here and kept. The original view is hashed; an aligned copy holds the same bytes
  // and would give the same digest.
  ref.block_digest_ = platform::blake3::hash(block);
  // The text, proof and block views set above may point into these two storages, so the reference
  // has to carry both. Where no copy was made, the caller's bytes must outlive the reference.
  ref.envelope_storage_ = std::move(record->storage);
  ref.block_storage_ = std::move(block_record->storage);
  return std::optional<SessionEnvelopeRef>(std::move(ref));
}

// Reads the block's timestamp without the owner, route, recipient and proof checks of from_bytes.
// The value is only known to come from a well-formed record, so accepting the envelope still needs
// the full path.
std::expected<std::uint64_t, SessionEnvelopeError> SessionEnvelopeRef::timestamp_from_bytes(platform::ByteView bytes) {
  auto record = verify_envelope(bytes);
  if (!record) return envelope_failure(record.error());
  const wire::Envelope& envelope = *record->root;
  // Unlike from_bytes, which returns an empty optional here, this reports an error because there
  // is no other way to say that no timestamp was read.
  if (envelope.session_authentication() == nullptr) {
    return envelope_failure(SessionEnvelopeError::malformed_envelope("session authentication is missing"));
  }
  auto block_record = verify_block(util::byte_view(envelope.data()));
  if (!block_record) return envelope_failure(block_record.error());
  return static_cast<std::uint64_t>(block_record->root->timestamp());
}

std::expected<SessionProof, SessionEnvelopeError> SessionEnvelopeRef::endpoint_proof() const {
  // Tested first because size() - 1 on an empty list would wrap to a huge index.
  if (proofs_ == nullptr || proofs_->size() == 0) return envelope_failure(EnvelopeKind::MissingEndpointProof);
  // The endpoint's proof is the last in the list, so whoever builds the list must put it there.
  return read_proof(*proofs_->Get(proofs_->size() - 1));
}

// Checks that the recipient fields suit the role of the node handling the envelope. from_bytes
// only ensures that one of the two fields is set; this decides whether it is the right one.
std::expected<void, SessionEnvelopeError> SessionEnvelopeRef::validate_recipient_stage(
    const RecipientStage& stage) const {
  if (const auto* endpoint = std::get_if<EndpointStage>(&stage)) {
    // An endpoint accepts only an envelope with no hop left and a target equal to its own expected
    // text.
    if (circuit_hop_ || !target_ || target_->empty() || *target_ != endpoint->expected_target) {
      return envelope_failure(EnvelopeKind::InvalidRecipientStage);
    }
    return {};
  }
  const auto& relay = std::get<RelayStage>(stage);
  if (!circuit_hop_ || target_) return envelope_failure(EnvelopeKind::InvalidRecipientStage);
  // Only hop 0 can be compared, because the block records just the outer route entry. At later
  // positions the hop is accepted without a comparison here.
  if (relay.hop_index == 0 && !std::ranges::equal(*circuit_hop_, outer_route())) return envelope_failure(EnvelopeKind::FirstHopMismatch);
  return {};
}

platform::ByteView SessionEnvelopeRef::block_payload() const {
  // A view into the block, valid only as long as this reference and the bytes behind it.
  return util::byte_view(block_root_->data());
}

std::uint64_t SessionEnvelopeRef::block_timestamp() const {
  return static_cast<std::uint64_t>(block_root_->timestamp());
}

platform::ByteView SessionEnvelopeRef::outer_route() const {
  // Reads entry 0 directly because check_block has already required exactly one entry with data.
  return util::byte_view(block_root_->route()->Get(0)->data());
}

}  // namespace relay_lib::api
