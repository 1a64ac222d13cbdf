#pragma once
// The vocabulary of authenticated sessions: one-way channels from a session owner to a
// recipient, each record sealed under the session's keys and proved by a keyed tag.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/bytes.hpp"

namespace relay_lib::crypto::session {

inline constexpr std::size_t SESSION_ID_LEN = 32;
inline constexpr std::size_t DIGEST_LEN = 32;
inline constexpr std::size_t TAG_LEN = 32;
inline constexpr std::size_t CHALLENGE_LEN = 32;
inline constexpr std::size_t CONTEXT_LEN = 32;

using SessionId = std::array<std::uint8_t, SESSION_ID_LEN>;
using Digest = std::array<std::uint8_t, DIGEST_LEN>;
using Tag = std::array<std::uint8_t, TAG_LEN>;
using Challenge = std::array<std::uint8_t, CHALLENGE_LEN>;
using Confirmation = std::array<std::uint8_t, TAG_LEN>;

// Largest record sequence number of a session.
inline constexpr std::uint64_t MAX_SEQUENCE = 0x3FFFFF;

// Stored as a byte on the wire; values other than these two can arrive and are compared
// as bytes.
enum class SessionRole : std::uint8_t { Endpoint = 0, Hop = 1 };

// What a session is for, bound into its certificate and into every tag.
struct SessionBinding {
  SessionRole role = SessionRole::Endpoint;
  std::array<std::uint8_t, CONTEXT_LEN> context{};

  friend bool operator==(const SessionBinding&, const SessionBinding&) = default;
};

enum class TagKind : std::uint8_t { Record = 0, OwnerConfirmation = 1, ReceiverConfirmation = 2 };

// What a record tag binds besides the session and the sequence number. Endpoint records
// carry only the block digest; hop records also the hop digest and index. The reserved
// values have no producer here but are kept in the tag so that tags agree with peers
// that set them.
struct SessionRecordContext {
  Digest block_digest{};
  std::optional<std::uint16_t> reserved_u16;
  std::optional<std::uint32_t> reserved_u32;
  std::optional<Digest> hop_digest;
  std::optional<std::uint16_t> hop_index;

  static SessionRecordContext endpoint(const Digest& block_digest) { return {block_digest, {}, {}, {}, {}}; }
  static SessionRecordContext hop(const Digest& block_digest, const Digest& hop_digest, std::uint16_t hop_index) {
    return {block_digest, {}, {}, hop_digest, hop_index};
  }
};

// The proof of one record, written on the wire as a SessionRecordProof.
struct SessionProof {
  SessionId session_id{};
  std::uint64_t sequence = 0;
  Tag tag{};

  friend bool operator==(const SessionProof&, const SessionProof&) = default;
};

}  // namespace relay_lib::crypto::session

template <>
struct std::hash<relay_lib::crypto::session::SessionBinding> {
  std::size_t operator()(const relay_lib::crypto::session::SessionBinding& binding) const noexcept {
    return std::hash<std::string_view>{}(platform::as_text(binding.context)) ^ static_cast<std::size_t>(binding.role);
  }
};
