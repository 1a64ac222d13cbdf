/*
 * Builds and checks the FlatBuffers frames that a Home host and its clients exchange: member
 * directories, introduction requests and introduction results. An encoder writes one payload table
 * and passes it to finish, which wraps it in a versioned frame and copies the bytes out. A decoder
 * goes through verified and then payload_kind before it touches a payload, and each direction
 * accepts only its own kinds. Identities travel as raw key bytes and are text elsewhere, with
 * identity_bytes and decode_identity converting between the two. The first failed check ends the
 * call with a DirectoryError and no partial result.
 */
#include "mesh_vpn/directory.hpp"

#include <algorithm>
#include <cstring>

#include "mesh_vpn/schema/home_directory_generated.h"
#include "platform/flatbuffers_verifier.hpp"
#include "platform/random.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/device_registry/display_name.hpp"

namespace mesh_vpn::directory {

namespace {

namespace wire = ::korvanemesh::home_directory;

constexpr std::string_view DIRECTORY_IDENTIFIER = "KMHD";
constexpr std::uint16_t DIRECTORY_VERSION = 1;
constexpr std::uint32_t DIRECTORY_VERIFIER_MAX_DEPTH = 4;
constexpr std::uint32_t DIRECTORY_VERIFIER_MAX_TABLES = DIRECTORY_MEMBERS_MAX + 2;  // with root and directory
// Roles, sharing states and refusals travel as their value plus one, which keeps 0 free. A limit
// of 3 therefore covers the values 0 to 2. For a role or a sharing state 0 is malformed; for a
// refusal it means none was given.
constexpr std::uint8_t ROLE_WIRE_MAX = 3;
constexpr std::uint8_t SHARING_WIRE_MAX = 3;
constexpr std::uint8_t REFUSAL_WIRE_MAX = 4;
constexpr std::size_t REQUEST_ID_LEN = 16;

using relay_lib::crypto::AsymCrypt;
using relay_lib::crypto::PUBLIC_KEY_LEN;
using Verified = platform::Verified<wire::DirectoryFrame>;

// Parses the text and prints the key again; a text that parses but is not written in that same
// form is refused. The receiver rebuilds the text from the bytes, so without this check it could
// see another spelling than the sender used.
DirectoryResult<relay_lib::crypto::PublicKeyBytes> identity_bytes(std::string_view text) {
  auto key = AsymCrypt::verifying_key_from_string(text);
  if (!key || AsymCrypt::verifying_key_to_string(*key) != text) return std::unexpected(DirectoryError::InvalidMemberIdentity);
  return key->as_bytes();
}

// Gives nullopt for an absent vector, a wrong length or bytes that VerifyingKey refuses. The
// result has the same printed form that identity_bytes demands, which the plain string comparisons
// in the decoders depend on.
std::optional<std::string> decode_identity(const flatbuffers::Vector<std::uint8_t>* bytes) {
  if (bytes == nullptr || bytes->size() != PUBLIC_KEY_LEN) return std::nullopt;
  auto key = relay_lib::crypto::VerifyingKey::from_slice(platform::ByteView(bytes->data(), bytes->size()));
  if (!key) return std::nullopt;
  return AsymCrypt::verifying_key_to_string(*key);
}

// Applied when encoding and again when decoding. The size is counted in bytes, so a character that
// takes several UTF-8 bytes uses up more of the limit.
bool valid_member_name(std::string_view name) {
  return name.size() <= MEMBER_DISPLAY_NAME_MAX_BYTES &&
         relay_lib::device_registry::display_name::validate_display_name(name).has_value();
}

// The payload must be complete before this is called, because FlatBuffers does not allow one table
// to be built inside another. The total size is known only after Finish, hence the late limit
// check. The bytes are copied, so the result stays valid when the builder is cleared or destroyed.
DirectoryResult<std::vector<std::uint8_t>> finish(flatbuffers::FlatBufferBuilder& builder, wire::DirectoryPayload type,
                                                  flatbuffers::Offset<void> payload) {
  wire::DirectoryFrameBuilder frame(builder);
  frame.add_payload(payload);
  frame.add_version(DIRECTORY_VERSION);
  frame.add_payload_type(type);
  builder.Finish(frame.Finish(), wire::DirectoryFrameIdentifier());
  if (builder.GetSize() > DIRECTORY_FRAME_MAX_BYTES) return std::unexpected(DirectoryError::TooLarge);
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Checks size, identifier, structure and version in that order. No field is read before the
// structure check has passed, and a well-formed frame of another version is told apart from a
// malformed one.
DirectoryResult<Verified> verified(platform::ByteView bytes) {
  if (bytes.size() > DIRECTORY_FRAME_MAX_BYTES) return std::unexpected(DirectoryError::TooLarge);
  // A FlatBuffer starts with a 4-byte root offset followed by the 4-byte identifier, so bytes 4 to
  // 7 must exist: 7 bytes are too few, 8 are enough for the comparison.
  if (bytes.size() <= 7 || std::memcmp(bytes.data() + 4, DIRECTORY_IDENTIFIER.data(), 4) != 0) {
    return std::unexpected(DirectoryError::NotDirectoryFrame);
  }
  auto frame = platform::verify_buffer<wire::DirectoryFrame>(
      bytes, {.max_bytes = DIRECTORY_FRAME_MAX_BYTES, .max_depth = DIRECTORY_VERIFIER_MAX_DEPTH,
              .max_tables = DIRECTORY_VERIFIER_MAX_TABLES});
  if (!frame) return std::unexpected(DirectoryError::Malformed);
  if ((*frame)->version() != DIRECTORY_VERSION) return std::unexpected(DirectoryError::UnsupportedVersion);
  return std::move(*frame);
}

// The payload's kind: 1 to 3, or Malformed for an absent or unknown type.
DirectoryResult<wire::DirectoryPayload> payload_kind(const wire::DirectoryFrame& frame) {
  // FlatBuffers verification lets unknown union types through, so the range is checked here.
  // decode_for_client relies on it when it takes the last remaining kind without another test.
  const auto type = frame.payload_type();
  if (type == wire::DirectoryPayload::NONE || static_cast<std::uint8_t>(type) > 3) {
    return std::unexpected(DirectoryError::Malformed);
  }
  return type;
}

DirectoryResult<IntroductionRequestId> request_id_of(const flatbuffers::Vector<std::uint8_t>* bytes) {
  if (bytes == nullptr || bytes->size() != REQUEST_ID_LEN) return std::unexpected(DirectoryError::Malformed);
  IntroductionRequestId id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

// Refuses the whole directory on the first bad member. recipient and host must be in the printed
// form that decode_identity produces, otherwise the comparison with them would not match.
DirectoryResult<ClientFrame> decode_directory(const wire::Directory& directory, std::string_view recipient,
                                              std::string_view host) {
  if (directory.revision() == 0) return std::unexpected(DirectoryError::InvalidRevision);
  if (directory.sharing() == 0 || directory.sharing() > SHARING_WIRE_MAX) return std::unexpected(DirectoryError::Malformed);
  // The range check above comes first so that wire values 1 to 3 become 0 to 2 and nothing else
  // reaches the cast.
  const auto sharing = static_cast<SharingState>(directory.sharing() - 1);
  const auto* members = directory.members();
  if (members->size() > DIRECTORY_MEMBERS_MAX) return std::unexpected(DirectoryError::TooManyMembers);
  if (sharing != SharingState::Available && members->size() > 0) {
    return std::unexpected(DirectoryError::MembersWhileSharingUnavailable);
  }
  Directory out{directory.revision(), sharing, {}};
  out.members.reserve(members->size());
  for (const wire::Member* member : *members) {
    auto identity = decode_identity(member->identity());
    if (!identity) return std::unexpected(DirectoryError::InvalidMemberIdentity);
    if (*identity == recipient || *identity == host) return std::unexpected(DirectoryError::ListsRecipientOrHost);
    if (!valid_member_name(member->display_name()->string_view())) {
      return std::unexpected(DirectoryError::InvalidMemberDisplayName);
    }
    if (member->role() == 0 || member->role() > ROLE_WIRE_MAX) return std::unexpected(DirectoryError::Malformed);
    // Compares with the members accepted so far. The scan is quadratic, but the member limit
    // checked above bounds it.
    const bool repeated = std::any_of(out.members.begin(), out.members.end(),
                                      [&](const DirectoryMember& seen) { return seen.identity == *identity; });
    if (repeated) return std::unexpected(DirectoryError::DuplicateMember);
    out.members.push_back({std::move(*identity), member->display_name()->str(),
                           MemberRole{static_cast<std::uint8_t>(member->role() - 1)}});
  }
  return out;
}

}  // namespace

// A value outside the enumerators gets the same text as Malformed.
std::string_view to_string(DirectoryError error) {
  switch (error) {
    case DirectoryError::NotDirectoryFrame: return "frame is not a Home directory frame";
    case DirectoryError::TooLarge: return "Home directory frame exceeds its size limit";
    case DirectoryError::Malformed: return "malformed Home directory frame";
    case DirectoryError::UnsupportedVersion: return "unsupported Home directory version";
    case DirectoryError::WrongDirection: return "Home directory frame is not valid in this direction";
    case DirectoryError::InvalidRevision: return "Home directory revision is invalid";
    case DirectoryError::MembersWhileSharingUnavailable: return "Home directory lists members while sharing is unavailable";
    case DirectoryError::TooManyMembers: return "Home directory exceeds its member limit";
    case DirectoryError::InvalidMemberIdentity: return "Home directory member identity is invalid";
    case DirectoryError::InvalidMemberDisplayName: return "Home directory member display name is invalid";
    case DirectoryError::DuplicateMember: return "Home directory lists a member twice";
    case DirectoryError::ListsRecipientOrHost: return "Home directory lists the recipient or the Home host";
    case DirectoryError::IntroductionToSelf: return "Home introduction targets its own sender";
  }
  return "malformed Home directory frame";
}

IntroductionRequestId IntroductionRequestId::random() { return {platform::random_array<REQUEST_ID_LEN>()}; }

// The caller must supply a nonzero revision and leave out the recipient and the host, since
// decode_directory refuses the frame otherwise. Duplicates are found by key bytes, and the first
// invalid member is reported ahead of the sharing rule, which is tested after the loop.
DirectoryResult<std::vector<std::uint8_t>> encode_directory(flatbuffers::FlatBufferBuilder& builder,
                                                            std::uint64_t revision, SharingState sharing,
                                                            std::span<const DirectoryMember* const> members) {
  // Drops what an earlier call left in the caller's builder, which may be a half-built frame from
  // a failed one. Frames already returned are copies and are not affected.
  builder.Clear();
  std::vector<flatbuffers::Offset<wire::Member>> tables;
  std::vector<relay_lib::crypto::PublicKeyBytes> seen;
  tables.reserve(members.size());
  for (const DirectoryMember* member : members) {
    // Tested before each member is added: exactly DIRECTORY_MEMBERS_MAX pass, one more fails.
    if (tables.size() == DIRECTORY_MEMBERS_MAX) return std::unexpected(DirectoryError::TooManyMembers);
    auto identity = identity_bytes(member->identity);
    if (!identity) return std::unexpected(identity.error());
    if (!valid_member_name(member->display_name)) return std::unexpected(DirectoryError::InvalidMemberDisplayName);
    if (std::find(seen.begin(), seen.end(), *identity) != seen.end()) {
      return std::unexpected(DirectoryError::DuplicateMember);
    }
    seen.push_back(*identity);
    // The vector and the string must be finished before CreateMember starts the table that refers
    // to them.
    const auto identity_vector = builder.CreateVector(identity->data(), identity->size());
    const auto name = builder.CreateString(member->display_name);
    tables.push_back(wire::CreateMember(builder, identity_vector, name, static_cast<std::uint8_t>(member->role.value + 1)));
  }
  if (sharing != SharingState::Available && !tables.empty()) {
    return std::unexpected(DirectoryError::MembersWhileSharingUnavailable);
  }
  const auto vector = builder.CreateVector(tables);
  wire::DirectoryBuilder directory(builder);
  directory.add_revision(revision);
  directory.add_members(vector);
  directory.add_sharing(static_cast<std::uint8_t>(static_cast<std::uint8_t>(sharing) + 1));
  const auto payload = directory.Finish();
  return finish(builder, wire::DirectoryPayload::Directory, payload.Union());
}

// Checks only that the target is a well-written identity. Whether it is the sender itself is
// decided in decode_for_host, which is given the sender.
DirectoryResult<std::vector<std::uint8_t>> encode_introduction_request(std::string_view target,
                                                                       const IntroductionRequestId& request_id) {
  auto identity = identity_bytes(target);
  if (!identity) return std::unexpected(identity.error());
  flatbuffers::FlatBufferBuilder builder;
  const auto id = builder.CreateVector(request_id.bytes.data(), request_id.bytes.size());
  const auto target_bytes = builder.CreateVector(identity->data(), identity->size());
  const auto payload = wire::CreateIntroductionRequest(builder, id, target_bytes);
  return finish(builder, wire::DirectoryPayload::IntroductionRequest, payload.Union());
}

DirectoryResult<std::vector<std::uint8_t>> encode_introduction_result(const IntroductionRequestId& request_id,
                                                                      const IntroductionOutcome& outcome) {
  flatbuffers::FlatBufferBuilder builder;
  const auto id = builder.CreateVector(request_id.bytes.data(), request_id.bytes.size());
  // No refusal is sent as 0 and the enumerator with value 0 as 1, so the two stay distinct on the
  // wire.
  const std::uint8_t refusal = outcome.refusal ? static_cast<std::uint8_t>(*outcome.refusal) + 1 : 0;
  const auto payload = wire::CreateIntroductionResult(builder, id, refusal);
  return finish(builder, wire::DirectoryPayload::IntroductionResult, payload.Union());
}

// A directory or a result sent to the host fails with WrongDirection even when it is well formed.
// sender is compared as text, so it must be in the printed form that decode_identity produces.
DirectoryResult<IntroductionRequest> decode_for_host(platform::ByteView bytes, std::string_view sender) {
  auto frame = verified(bytes);
  if (!frame) return std::unexpected(frame.error());
  auto kind = payload_kind(**frame);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != wire::DirectoryPayload::IntroductionRequest) return std::unexpected(DirectoryError::WrongDirection);
  const auto* request = (*frame)->payload_as_IntroductionRequest();
  auto target = decode_identity(request->target());
  if (!target) return std::unexpected(DirectoryError::InvalidMemberIdentity);
  if (*target == sender) return std::unexpected(DirectoryError::IntroductionToSelf);
  auto id = request_id_of(request->request_id());
  if (!id) return std::unexpected(id.error());
  return IntroductionRequest{std::move(*target), *id};
}

DirectoryResult<ClientFrame> decode_for_client(platform::ByteView bytes, std::string_view recipient,
                                               std::string_view host) {
  auto frame = verified(bytes);
  if (!frame) return std::unexpected(frame.error());
  auto kind = payload_kind(**frame);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == wire::DirectoryPayload::IntroductionRequest) return std::unexpected(DirectoryError::WrongDirection);
  if (*kind == wire::DirectoryPayload::Directory) {
    return decode_directory(*(*frame)->payload_as_Directory(), recipient, host);
  }
  // payload_kind admits three kinds and two are handled above, so only a result remains.
  const auto* result = (*frame)->payload_as_IntroductionResult();
  auto id = request_id_of(result->request_id());
  if (!id) return std::unexpected(id.error());
  if (result->refusal() > REFUSAL_WIRE_MAX) return std::unexpected(DirectoryError::Malformed);
  IntroductionOutcome outcome;
  // Example: 0 leaves the outcome without a refusal, 4 becomes the enumerator with value 3, and 5
  // has already failed the check above.
  if (result->refusal() != 0) outcome.refusal = static_cast<IntroductionRefusal>(result->refusal() - 1);
  return IntroductionResult{*id, outcome};
}

}  // namespace mesh_vpn::directory
