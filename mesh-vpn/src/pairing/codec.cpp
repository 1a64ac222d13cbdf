/*
 * Turns pairing messages into FlatBuffers frames and back. Encoding visits the message to collect
 * borrowed fields, checks the identities and names among them, and build writes them into one
 * table. Decoding checks size, identifier and structure first, then the version, and then lets the
 * kind and, for a status, the state choose which fields to read. It finally encodes its own result
 * and compares the two tables, so both directions must agree on the fields of each kind, and a
 * change to one needs the same change in the other.
 */
#include "mesh_vpn/pairing/codec.hpp"

#include <algorithm>
#include <cstring>

#include "mesh_vpn/home/host_policy.hpp"
#include "pairing/envelope.hpp"
#include "platform/base64.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/device_registry/display_name.hpp"

namespace mesh_vpn::pairing {

namespace envelope {

void build(flatbuffers::FlatBufferBuilder& builder, const EnvelopeFields& fields) {
  builder.Clear();
  // An absent value becomes a null offset, which leaves the field out of the table, while a
  // present but empty one is still written as an empty string.
  const auto text = [&](const std::optional<std::string_view>& value) {
    return value ? builder.CreateString(value->data(), value->size()) : flatbuffers::Offset<flatbuffers::String>();
  };
  const auto bytes = [&](const std::optional<platform::ByteView>& value) {
    return value ? builder.CreateVector(value->data(), value->size()) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
  };
  // The builder accepts no string or vector while a table is open, so these are all made first and
  // the table only refers to them by offset. Each is a separate statement because C++ does not fix
  // the order in which function arguments are evaluated, and another order would change the bytes
  // of the frame.
  const auto host_identity = text(fields.host_identity);
  const auto client_identity = text(fields.client_identity);
  const auto code = text(fields.code);
  const auto client_name = text(fields.client_name);
  const auto host_name = text(fields.host_name);
  const auto invitation_id = bytes(fields.invitation_id);
  const auto pair_id = bytes(fields.pair_id);
  const auto secret = bytes(fields.secret);
  const auto client_nonce = bytes(fields.client_nonce);
  const auto host_nonce = bytes(fields.host_nonce);
  const auto digest = bytes(fields.digest);
  const auto root = ::korvanemesh::pairing::CreatePairingEnvelope(
      builder, PAIRING_VERSION, fields.kind, fields.state, invitation_id, pair_id, secret, client_nonce, host_nonce,
      digest, host_identity, client_identity, code, fields.host_approved, fields.client_approved,
      fields.remaining_millis, client_name, fields.failure, host_name);
  builder.Finish(root, ::korvanemesh::pairing::PairingEnvelopeIdentifier());
}

}  // namespace envelope

namespace pairing_codec_detail {

namespace wire = ::korvanemesh::pairing;
using envelope::EnvelopeFields;
using ByteVector = flatbuffers::Vector<std::uint8_t>;

// The envelope is a single table without nested ones, so the verifier refuses a frame that needs a
// second table.
constexpr platform::VerifyLimits ENVELOPE_LIMITS{
    .max_bytes = PAIRING_FRAME_MAX_BYTES, .max_depth = 2, .max_tables = 1};
constexpr std::size_t BUILDER_INITIAL_BYTES = 2048;
constexpr std::size_t IDENTITY_TEXT_LEN = 43;
constexpr std::uint8_t KIND_STATUS = 7;
constexpr std::uint8_t STATE_MAX = 7;

platform::ByteView view_of(std::span<const std::uint8_t> bytes) { return {bytes.data(), bytes.size()}; }

// What a message's alternative writes, after its texts were validated.
struct FieldsOf {
  // The kind numbers set in these overloads are the ones read_message switches on. The result
  // holds views into m, so the message must outlive the fields; encode meets this by building the
  // frame before it returns.
  VpnResult<EnvelopeFields> operator()(const message::Invitation& m) const {
    if (auto valid = codec::validate_identity(m.host_identity); !valid) return std::unexpected(valid.error());
    EnvelopeFields f;
    f.kind = 1;
    f.host_identity = m.host_identity;
    f.invitation_id = view_of(m.invitation_id.bytes());
    f.secret = view_of(m.secret.expose());
    f.remaining_millis = m.remaining_millis;
    return f;
  }
  VpnResult<EnvelopeFields> operator()(const message::Begin& m) const {
    if (auto valid = codec::validate_identity(m.host_identity); !valid) return std::unexpected(valid.error());
    if (auto valid = codec::validate_client_name(m.client_name); !valid) return std::unexpected(valid.error());
    EnvelopeFields f;
    f.kind = 2;
    f.host_identity = m.host_identity;
    f.invitation_id = view_of(m.invitation_id.bytes());
    f.secret = view_of(m.secret.expose());
    f.client_nonce = view_of(m.client_nonce.bytes());
    f.client_name = m.client_name;
    return f;
  }
  VpnResult<EnvelopeFields> operator()(const message::Challenge& m) const {
    EnvelopeFields f;
    f.kind = 3;
    f.invitation_id = view_of(m.invitation_id.bytes());
    f.pair_id = view_of(m.pair_id.bytes());
    f.host_nonce = view_of(m.host_nonce.bytes());
    f.digest = view_of(m.digest.bytes());
    f.remaining_millis = m.remaining_millis;
    return f;
  }
  VpnResult<EnvelopeFields> operator()(const message::Approve& m) const {
    EnvelopeFields f;
    f.kind = 4;
    f.pair_id = view_of(m.pair_id.bytes());
    f.digest = view_of(m.digest.bytes());
    return f;
  }
  VpnResult<EnvelopeFields> operator()(const message::Reject& m) const {
    EnvelopeFields f;
    f.kind = 5;
    f.pair_id = view_of(m.pair_id.bytes());
    return f;
  }
  VpnResult<EnvelopeFields> operator()(const message::Cancel& m) const {
    EnvelopeFields f;
    f.kind = 6;
    f.invitation_id = view_of(m.invitation_id.bytes());
    return f;
  }
  VpnResult<EnvelopeFields> operator()(const message::Status& m) const {
    EnvelopeFields f;
    f.kind = KIND_STATUS;
    f.state = m.snapshot.code();
    // The overload picked by the held state adds that state's own fields to the kind and state
    // number set above.
    return std::visit([&](const auto& state) { return status_fields(std::move(f), state); }, m.snapshot.state);
  }

 private:
  // Takes the states without data: Idle, Rejected and Expired. The overloads below win for their
  // own states because a non-template is preferred on an equal match. A new state that carries
  // data would therefore compile without an overload of its own, but its data would be left out of
  // the frame.
  template <class Plain>
  static VpnResult<EnvelopeFields> status_fields(EnvelopeFields f, const Plain&) {
    return f;
  }
  static VpnResult<EnvelopeFields> status_fields(EnvelopeFields f, const PairingSnapshot::Inviting& s) {
    f.invitation_id = view_of(s.invitation_id.bytes());
    f.remaining_millis = s.remaining_millis;
    return f;
  }
  static VpnResult<EnvelopeFields> status_fields(EnvelopeFields f, const PairingSnapshot::Comparing& s) {
    if (auto valid = codec::validate_identity(s.client_identity); !valid) return std::unexpected(valid.error());
    if (auto valid = codec::validate_client_name(s.client_name); !valid) return std::unexpected(valid.error());
    f.client_identity = s.client_identity;
    f.client_name = s.client_name;
    f.code = s.code;
    f.invitation_id = view_of(s.invitation_id.bytes());
    f.pair_id = view_of(s.pair_id.bytes());
    f.digest = view_of(s.digest.bytes());
    f.remaining_millis = s.remaining_millis;
    f.host_approved = s.host_approved;
    f.client_approved = s.client_approved;
    return f;
  }
  static VpnResult<EnvelopeFields> status_fields(EnvelopeFields f, const PairingSnapshot::Paired& s) {
    // The host name is optional and follows home::validate_display_name, not the check used for
    // client names; read_snapshot applies the same rule when reading.
    if (s.host_name) {
      if (auto valid = home::validate_display_name(*s.host_name); !valid) return std::unexpected(valid.error());
    }
    if (auto valid = codec::validate_identity(s.client_identity); !valid) return std::unexpected(valid.error());
    f.client_identity = s.client_identity;
    if (s.host_name) f.host_name = *s.host_name;
    f.pair_id = view_of(s.pair_id.bytes());
    return f;
  }
  static VpnResult<EnvelopeFields> status_fields(EnvelopeFields f, const PairingSnapshot::Failed& s) {
    f.failure = static_cast<std::uint8_t>(s.failure);
    return f;
  }
};

// The size and identifier check, then the verifier under the decoder's limits.
VpnResult<platform::Verified<wire::PairingEnvelope>> root(platform::ByteView frame) {
  // The size test has to come first, because the comparison reads bytes 4 to 7, where FlatBuffers
  // puts the identifier after the root offset. PAIRING_FRAME_MIN_BYTES must therefore stay at 8 or
  // more.
  if (frame.size() < PAIRING_FRAME_MIN_BYTES || frame.size() > PAIRING_FRAME_MAX_BYTES ||
      std::memcmp(frame.data() + 4, wire::PairingEnvelopeIdentifier(), 4) != 0) {
    return std::unexpected(invalid("invalid pairing frame"));
  }
  auto verified = platform::verify_buffer<wire::PairingEnvelope>(frame, ENVELOPE_LIMITS);
  if (!verified) return std::unexpected(invalid("malformed pairing frame"));
  return std::move(*verified);
}

// Reads a value of fixed size. The exact length check is what makes the fixed-extent span valid: a
// shorter vector would be read past its end, and a longer one would be cut without notice.
template <class Value>
VpnResult<Value> identifier(const ByteVector* vector) {
  if (vector == nullptr || vector->size() != Value::SIZE) return std::unexpected(invalid("invalid pairing field length"));
  return Value::from_bytes(std::span<const std::uint8_t, Value::SIZE>(vector->data(), Value::SIZE));
}

VpnResult<PairingSecret> secret(const ByteVector* vector) {
  if (vector == nullptr || vector->size() != PAIRING_SECRET_LEN) {
    return std::unexpected(invalid("invalid pairing field length"));
  }
  if (std::all_of(vector->begin(), vector->end(), [](std::uint8_t byte) { return byte == 0; })) {
    return std::unexpected(invalid("invalid pairing secret"));
  }
  return PairingSecret(std::span<const std::uint8_t, PAIRING_SECRET_LEN>(vector->data(), PAIRING_SECRET_LEN));
}

// A null pointer means that the field was left out of the table, so it is tested before the text
// is touched.
VpnResult<std::string> identity(const flatbuffers::String* text) {
  if (text == nullptr) return std::unexpected(invalid("missing pairing identity"));
  if (auto valid = codec::validate_identity(text->string_view()); !valid) return std::unexpected(valid.error());
  return text->str();
}

// Applies the same check as codec::validate_client_name, but a bad name in a frame is reported
// through invalid, like the other decoding errors here, and not as VpnError::config.
VpnResult<std::string> client_name(const flatbuffers::String* text) {
  if (text == nullptr) return std::unexpected(invalid("missing pairing device name"));
  if (!relay_lib::device_registry::display_name::validate_display_name(text->string_view())) {
    return std::unexpected(invalid("invalid pairing device name"));
  }
  return text->str();
}

// Codes 0 to 6; the reserved code 2 reads as Unspecified.
std::optional<EnrollmentFailure> failure_of_code(std::uint8_t code) {
  if (code > ENROLLMENT_FAILURE_CODE_MAX) return std::nullopt;
  if (code == 2) return EnrollmentFailure::Unspecified;
  return static_cast<EnrollmentFailure>(code);
}

VpnResult<EnrollmentFailure> domain_failure(std::uint8_t code) {
  auto failure = failure_of_code(code);
  if (!failure) return std::unexpected(invalid("invalid pairing failure"));
  return *failure;
}

bool is_comparison_code(const flatbuffers::String* code) {
  return code != nullptr && code->size() == COMPARISON_CODE_DIGITS &&
         std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unwraps each result in turn; the first error ends the read.
#define PAIRING_READ(name, expression)                             \
  auto name = (expression);                                       \
  if (!name) return std::unexpected(std::move(name.error()))

// Reads only the fields that belong to the state. The braces around the cases give the variables
// made by PAIRING_READ a scope of their own; without them the jump to a later case would cross
// their initialization and not compile.
VpnResult<PairingSnapshot> read_snapshot(const wire::PairingEnvelope& e) {
  switch (e.state()) {
    case 1: return PairingSnapshot{PairingSnapshot::Idle{}};
    case 2: {
      PAIRING_READ(invitation_id, identifier<PairInvitationId>(e.invitation_id()));
      return PairingSnapshot{PairingSnapshot::Inviting{*invitation_id, e.remaining_millis()}};
    }
    case 3: {
      // This check also guards e.code()->str() below, which would follow a null pointer if the
      // code were absent.
      if (!is_comparison_code(e.code())) return std::unexpected(invalid("invalid verification code"));
      PAIRING_READ(invitation_id, identifier<PairInvitationId>(e.invitation_id()));
      PAIRING_READ(pair_id, identifier<PairSessionId>(e.pair_id()));
      PAIRING_READ(client, identity(e.client_identity()));
      PAIRING_READ(name, client_name(e.client_name()));
      PAIRING_READ(digest, identifier<PairTranscriptDigest>(e.digest()));
      return PairingSnapshot{PairingSnapshot::Comparing{std::move(*client), std::move(*name), e.code()->str(),
                                                        *invitation_id, *pair_id, *digest, e.remaining_millis(),
                                                        e.host_approved(), e.client_approved()}};
    }
    case 4: {
      std::optional<std::string> host_name;
      // A missing host name is valid and stays unset in the snapshot, unlike the pair id and
      // client identity below, which are required.
      if (e.host_name() != nullptr) {
        if (auto valid = home::validate_display_name(e.host_name()->string_view()); !valid) {
          return std::unexpected(valid.error());
        }
        host_name = e.host_name()->str();
      }
      PAIRING_READ(pair_id, identifier<PairSessionId>(e.pair_id()));
      PAIRING_READ(client, identity(e.client_identity()));
      return PairingSnapshot{PairingSnapshot::Paired{std::move(*client), std::move(host_name), *pair_id}};
    }
    case 5: return PairingSnapshot{PairingSnapshot::Rejected{}};
    case 6: return PairingSnapshot{PairingSnapshot::Expired{}};
    case STATE_MAX: {
      PAIRING_READ(failure, domain_failure(e.failure()));
      return PairingSnapshot{PairingSnapshot::Failed{*failure}};
    }
    // State 0, the value EnvelopeFields starts with, is refused here together with the numbers
    // above 7.
    default: return std::unexpected(invalid("invalid pairing state"));
  }
}

// Chooses the message by its kind and stops at the first field that is missing or malformed.
// Fields that the kind does not carry are not looked at here; the comparison at the end of decode
// finds them.
VpnResult<Message> read_message(const wire::PairingEnvelope& e) {
  switch (e.kind()) {
    case 1: {
      PAIRING_READ(host, identity(e.host_identity()));
      PAIRING_READ(invitation_id, identifier<PairInvitationId>(e.invitation_id()));
      PAIRING_READ(key, secret(e.secret()));
      return message::Invitation{std::move(*host), *invitation_id, std::move(*key), e.remaining_millis()};
    }
    case 2: {
      PAIRING_READ(host, identity(e.host_identity()));
      PAIRING_READ(invitation_id, identifier<PairInvitationId>(e.invitation_id()));
      PAIRING_READ(key, secret(e.secret()));
      PAIRING_READ(nonce, identifier<PairNonce>(e.client_nonce()));
      PAIRING_READ(name, client_name(e.client_name()));
      return message::Begin{std::move(*host), *invitation_id, std::move(*key), *nonce, std::move(*name)};
    }
    case 3: {
      PAIRING_READ(invitation_id, identifier<PairInvitationId>(e.invitation_id()));
      PAIRING_READ(pair_id, identifier<PairSessionId>(e.pair_id()));
      PAIRING_READ(nonce, identifier<PairNonce>(e.host_nonce()));
      PAIRING_READ(digest, identifier<PairTranscriptDigest>(e.digest()));
      return message::Challenge{*invitation_id, *pair_id, *nonce, *digest, e.remaining_millis()};
    }
    case 4: {
      PAIRING_READ(pair_id, identifier<PairSessionId>(e.pair_id()));
      PAIRING_READ(digest, identifier<PairTranscriptDigest>(e.digest()));
      return message::Approve{*pair_id, *digest};
    }
    case 5: {
      PAIRING_READ(pair_id, identifier<PairSessionId>(e.pair_id()));
      return message::Reject{*pair_id};
    }
    case 6: {
      PAIRING_READ(invitation_id, identifier<PairInvitationId>(e.invitation_id()));
      return message::Cancel{*invitation_id};
    }
    case KIND_STATUS: {
      // The state makes a second choice inside this kind: kind 7 with state 3, for example, needs
      // a code, both ids, a client identity, a name and a digest.
      PAIRING_READ(snapshot, read_snapshot(e));
      return message::Status{std::move(*snapshot)};
    }
    default: return std::unexpected(invalid("invalid pairing kind"));
  }
}

#undef PAIRING_READ

// Two absent vectors are equal, but an absent one and an empty one are not, so even an empty
// vector in a field that the kind does not use makes the frames differ.
bool same_bytes(const ByteVector* a, const ByteVector* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->size() == b->size() && std::equal(a->begin(), a->end(), b->begin());
}

bool same_text(const flatbuffers::String* a, const flatbuffers::String* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->string_view() == b->string_view();
}

// Every field the table declares, scalars with their defaults applied. The failure codes
// compare by what they read as, so the reserved code 2 stands for Unspecified.
bool same_fields(const wire::PairingEnvelope& a, const wire::PairingEnvelope& b) {
  // Scalars are compared by value, so one sent explicitly at its default passes as if it were
  // absent. A field added to the schema has to be added here too, or decode would let it through
  // unnoticed in kinds that do not use it.
  return a.version() == b.version() && a.kind() == b.kind() && a.state() == b.state() &&
         same_bytes(a.invitation_id(), b.invitation_id()) && same_bytes(a.pair_id(), b.pair_id()) &&
         same_bytes(a.secret(), b.secret()) && same_bytes(a.client_nonce(), b.client_nonce()) &&
         same_bytes(a.host_nonce(), b.host_nonce()) && same_bytes(a.digest(), b.digest()) &&
         same_text(a.host_identity(), b.host_identity()) && same_text(a.client_identity(), b.client_identity()) &&
         same_text(a.code(), b.code()) && a.host_approved() == b.host_approved() &&
         a.client_approved() == b.client_approved() && a.remaining_millis() == b.remaining_millis() &&
         same_text(a.client_name(), b.client_name()) && failure_of_code(a.failure()) == failure_of_code(b.failure()) &&
         same_text(a.host_name(), b.host_name());
}

}  // namespace pairing_codec_detail

namespace codec {

VpnResult<void> validate_identity(std::string_view text) {
  using relay_lib::crypto::AsymCrypt;
  if (text.size() != pairing_codec_detail::IDENTITY_TEXT_LEN) return std::unexpected(invalid("invalid pairing identity"));
  auto key = AsymCrypt::verifying_key_from_string(text);
  if (!key) return std::unexpected(invalid("invalid pairing identity"));
  // Writing the parsed key out again must give the same text, so that one key has a single
  // accepted spelling. Code that compares identities as text, as bind_remote does, could otherwise
  // take two spellings of one key for two devices.
  if (AsymCrypt::verifying_key_to_string(*key) != text) return std::unexpected(invalid("noncanonical pairing identity"));
  return {};
}

VpnResult<void> validate_client_name(std::string_view name) {
  if (!relay_lib::device_registry::display_name::validate_display_name(name)) {
    return std::unexpected(VpnError::config("device name is invalid"));
  }
  return {};
}

VpnResult<std::vector<std::uint8_t>> encode(const Message& message) {
  auto fields = std::visit(pairing_codec_detail::FieldsOf{}, message);
  if (!fields) return std::unexpected(std::move(fields.error()));
  flatbuffers::FlatBufferBuilder builder(pairing_codec_detail::BUILDER_INITIAL_BYTES);
  envelope::build(builder, *fields);
  // The frame is copied out here because the builder that owns the bytes ends with this function.
  return envelope::finished_bytes(builder);
}

VpnResult<Message> decode(platform::ByteView frame) {
  using namespace pairing_codec_detail;
  auto received = root(frame);
  if (!received) return std::unexpected(std::move(received.error()));
  const wire::PairingEnvelope& e = **received;
  // The version is settled before the kind is read, so a frame of another version fails as
  // unsupported and not with an error about one of its fields.
  if (e.version() != PAIRING_VERSION) return std::unexpected(invalid("unsupported pairing version"));
  auto message = read_message(e);
  if (!message) return message;
  // A field the kind does not carry would otherwise pass unseen (and could smuggle data).
  auto again = encode(*message);
  if (!again) return std::unexpected(std::move(again.error()));
  auto rebuilt = root(*again);
  // An Approve frame that also carries a secret, for example, decodes to a pair id and a digest,
  // is written back without the secret and fails here. A state of 3 outside a status fails too,
  // since it comes back as 0. Fields are compared and not bytes, so a frame whose writer laid the
  // same fields out in another order is still accepted.
  if (!rebuilt || !same_fields(e, **rebuilt)) return std::unexpected(invalid("pairing frame contains unexpected fields"));
  return message;
}

VpnResult<std::string> encode_pairing_invitation(const PairingInvitation& invitation) {
  // The remaining time is passed as 0, a default that is not written, so the invitation text does
  // not say how long it is valid.
  auto bytes = encode(message::Invitation{invitation.host_identity, invitation.invitation_id, invitation.secret, 0});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return platform::base64_encode(*bytes, platform::Base64Alphabet::UrlSafe);
}

}  // namespace codec
}  // namespace mesh_vpn::pairing
