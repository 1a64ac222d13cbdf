#pragma once
// KMHD Home directory frames: the host tells each member who else belongs to its Home and
// answers introduction requests; a member asks to be introduced to another member. The codec
// keeps no state; every refusal is a DirectoryError.

#include <array>
#include <expected>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"

namespace mesh_vpn::directory {

inline constexpr std::size_t DIRECTORY_FRAME_MAX_BYTES = 65'536;
inline constexpr std::size_t DIRECTORY_MEMBERS_MAX = 128;
inline constexpr std::size_t MEMBER_DISPLAY_NAME_MAX_BYTES = 256;

enum class DirectoryError : std::uint8_t {
  NotDirectoryFrame,
  TooLarge,
  Malformed,
  UnsupportedVersion,
  WrongDirection,
  InvalidRevision,
  MembersWhileSharingUnavailable,
  TooManyMembers,
  InvalidMemberIdentity,
  InvalidMemberDisplayName,
  DuplicateMember,
  ListsRecipientOrHost,
  IntroductionToSelf,
};

std::string_view to_string(DirectoryError error);

// A role byte (0 to 2) that the codec carries unchanged; its meaning is the Home runtime's.
struct MemberRole {
  std::uint8_t value = 0;
  friend bool operator==(const MemberRole&, const MemberRole&) = default;
};

// 0: sharing is available and members are listed; 1 and 2: unavailable, no members.
enum class SharingState : std::uint8_t { Available = 0, DisabledOnHost = 1, UnavailableToRecipient = 2 };

struct DirectoryMember {
  std::string identity;  // 43-character identity text
  std::string display_name;
  MemberRole role;
  friend bool operator==(const DirectoryMember&, const DirectoryMember&) = default;
};

struct IntroductionRequestId {
  std::array<std::uint8_t, 16> bytes{};
  static IntroductionRequestId random();
  friend bool operator==(const IntroductionRequestId&, const IntroductionRequestId&) = default;
};

enum class IntroductionRefusal : std::uint8_t { SharingDisabled, TargetUnavailable, NotMember, Capacity };

// Granted when no refusal is set.
struct IntroductionOutcome {
  std::optional<IntroductionRefusal> refusal;
  friend bool operator==(const IntroductionOutcome&, const IntroductionOutcome&) = default;
};

struct Directory {
  std::uint64_t revision = 0;
  SharingState sharing = SharingState::Available;
  std::vector<DirectoryMember> members;
  friend bool operator==(const Directory&, const Directory&) = default;
};

struct IntroductionResult {
  IntroductionRequestId request_id;
  IntroductionOutcome outcome;
  friend bool operator==(const IntroductionResult&, const IntroductionResult&) = default;
};

struct IntroductionRequest {
  std::string target;  // identity text
  IntroductionRequestId request_id;
  friend bool operator==(const IntroductionRequest&, const IntroductionRequest&) = default;
};

using ClientFrame = std::variant<Directory, IntroductionResult>;

template <class T>
using DirectoryResult = std::expected<T, DirectoryError>;

// A directory frame for one recipient; `builder` is reset first and may be reused.
DirectoryResult<std::vector<std::uint8_t>> encode_directory(flatbuffers::FlatBufferBuilder& builder,
                                                            std::uint64_t revision, SharingState sharing,
                                                            std::span<const DirectoryMember* const> members);
DirectoryResult<std::vector<std::uint8_t>> encode_introduction_request(std::string_view target,
                                                                       const IntroductionRequestId& request_id);
DirectoryResult<std::vector<std::uint8_t>> encode_introduction_result(const IntroductionRequestId& request_id,
                                                                      const IntroductionOutcome& outcome);

// Host side: the one frame a member may send, an introduction request from `sender`.
DirectoryResult<IntroductionRequest> decode_for_host(platform::ByteView bytes, std::string_view sender);
// Member side: a directory or an introduction result.
DirectoryResult<ClientFrame> decode_for_client(platform::ByteView bytes, std::string_view recipient,
                                               std::string_view host);

}  // namespace mesh_vpn::directory
