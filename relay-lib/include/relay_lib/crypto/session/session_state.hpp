#pragma once
// The state both ends of a session share, and the session tag: BLAKE3 keyed with the
// session's MAC key over a fixed 160-byte header (all integers little-endian):
//   0 version (2, = 1) | 2 role | 3 kind | 4 certificate digest (32) | 36 session id (32)
//   | 68 zero (4) | 72 sequence (8) | 80 block digest (32) | 112 has reserved u16, 113 zero,
//   114 reserved u16 | 116 has reserved u32, 117 zero (3), 120 reserved u32 | 124 has hop
//   digest, 125 hop digest (32) | 157 hop index ABSENT flag | 158 hop index (2)

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/clock.hpp"
#include "platform/secret.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/session/error.hpp"
#include "relay_lib/crypto/session/types.hpp"

namespace relay_lib::crypto::session {

inline constexpr std::size_t TAG_HEADER_LEN = 160;
using TagHeader = std::array<std::uint8_t, TAG_HEADER_LEN>;
using MacKey = platform::SecretArray<32>;

// The header a tag is computed over; a null context is the confirmations' "no context".
TagHeader tag_header(SessionRole role, TagKind kind, const Digest& certificate_digest, const SessionId& session_id,
                     std::uint64_t sequence, const SessionRecordContext* context);

class SessionState {
 public:
  SessionState(platform::Instant expires, const SessionId& session_id, VerifyingKey owner, VerifyingKey recipient,
               const Digest& certificate_digest, MacKey mac_key, const SessionBinding& binding);

  platform::Instant expires() const { return expires_; }
  const SessionId& session_id() const { return session_id_; }
  const VerifyingKey& owner() const { return owner_; }
  const VerifyingKey& recipient() const { return recipient_; }
  // The keys' 43-character texts, encoded once for the session's life: every packet of it
  // names them.
  const std::string& owner_text() const { return owner_text_; }
  const std::string& recipient_text() const { return recipient_text_; }
  const Digest& certificate_digest() const { return certificate_digest_; }
  const SessionBinding& binding() const { return binding_; }
  const MacKey& mac_key() const { return mac_key_; }

  // BindingMismatch when a record (kind 0) context does not fit the role: endpoint
  // records take no hop fields, any other role needs both the hop digest and index.
  std::expected<Tag, SessionAuthenticationError> tag(std::uint64_t sequence, const SessionRecordContext* context,
                                                     TagKind kind) const;
  // As tag, then a comparison of all 32 bytes in constant time: AuthenticationFailed.
  std::expected<void, SessionAuthenticationError> verify_tag(const Tag& expected, std::uint64_t sequence,
                                                             const SessionRecordContext* context, TagKind kind) const;

  // Same expiry, id, keys, digest, MAC key and binding.
  friend bool operator==(const SessionState& a, const SessionState& b);

 private:
  platform::Instant expires_;
  SessionId session_id_;
  VerifyingKey owner_;
  VerifyingKey recipient_;
  std::string owner_text_;
  std::string recipient_text_;
  Digest certificate_digest_;
  MacKey mac_key_;
  SessionBinding binding_;
};

}  // namespace relay_lib::crypto::session
