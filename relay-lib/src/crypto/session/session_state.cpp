#include "relay_lib/crypto/session/session_state.hpp"

#include <algorithm>

#include "platform/blake3.hpp"
#include "platform/constant_time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::crypto::session {

namespace {

template <class T>
void put_le(TagHeader& header, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) header[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_bytes(TagHeader& header, std::size_t offset, std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

bool context_fits_role(SessionRole role, const SessionRecordContext* context) {
  const bool has_hop_digest = context != nullptr && context->hop_digest.has_value();
  const bool has_hop_index = context != nullptr && context->hop_index.has_value();
  if (role == SessionRole::Endpoint) return !has_hop_digest && !has_hop_index;
  return has_hop_digest && has_hop_index;
}

}  // namespace

TagHeader tag_header(SessionRole role, TagKind kind, const Digest& certificate_digest, const SessionId& session_id,
                     std::uint64_t sequence, const SessionRecordContext* context) {
  TagHeader header{};
  put_le<std::uint16_t>(header, 0, 1);
  header[2] = static_cast<std::uint8_t>(role);
  header[3] = static_cast<std::uint8_t>(kind);
  put_bytes(header, 4, certificate_digest);
  put_bytes(header, 36, session_id);
  put_le<std::uint64_t>(header, 72, sequence);
  header[157] = 1;  // hop index absent
  if (context == nullptr) return header;
  put_bytes(header, 80, context->block_digest);
  if (context->reserved_u16) {
    header[112] = 1;
    put_le<std::uint16_t>(header, 114, *context->reserved_u16);
  }
  if (context->reserved_u32) {
    header[116] = 1;
    put_le<std::uint32_t>(header, 120, *context->reserved_u32);
  }
  if (context->hop_digest) {
    header[124] = 1;
    put_bytes(header, 125, *context->hop_digest);
  }
  if (context->hop_index) {
    header[157] = 0;  // the opposite sense of the other presence bytes
    put_le<std::uint16_t>(header, 158, *context->hop_index);
  }
  return header;
}

SessionState::SessionState(platform::Instant expires, const SessionId& session_id, VerifyingKey owner,
                           VerifyingKey recipient, const Digest& certificate_digest, MacKey mac_key,
                           const SessionBinding& binding)
    : expires_(expires),
      session_id_(session_id),
      owner_(std::move(owner)),
      recipient_(std::move(recipient)),
      owner_text_(AsymCrypt::verifying_key_to_string(owner_)),
      recipient_text_(AsymCrypt::verifying_key_to_string(recipient_)),
      certificate_digest_(certificate_digest),
      mac_key_(std::move(mac_key)),
      binding_(binding) {}

std::expected<Tag, SessionAuthenticationError> SessionState::tag(std::uint64_t sequence,
                                                                 const SessionRecordContext* context,
                                                                 TagKind kind) const {
  if (kind == TagKind::Record && !context_fits_role(binding_.role, context)) {
    return std::unexpected(SessionAuthenticationError::Kind::BindingMismatch);
  }
  const TagHeader header = tag_header(binding_.role, kind, certificate_digest_, session_id_, sequence, context);
  platform::blake3::Hasher hasher = platform::blake3::Hasher::keyed(mac_key_.expose());
  hasher.update(header);
  const Tag tag = hasher.finalize();
  hasher.wipe();
  return tag;
}

std::expected<void, SessionAuthenticationError> SessionState::verify_tag(const Tag& expected, std::uint64_t sequence,
                                                                         const SessionRecordContext* context,
                                                                         TagKind kind) const {
  auto computed = tag(sequence, context, kind);
  if (!computed) return std::unexpected(computed.error());
  if (!platform::constant_time_equal(*computed, expected)) {
    return std::unexpected(SessionAuthenticationError::Kind::AuthenticationFailed);
  }
  return {};
}

bool operator==(const SessionState& a, const SessionState& b) {
  return a.expires_ == b.expires_ && a.session_id_ == b.session_id_ && a.owner_ == b.owner_ &&
         a.recipient_ == b.recipient_ && a.certificate_digest_ == b.certificate_digest_ && a.mac_key_ == b.mac_key_ &&
         a.binding_ == b.binding_;
}

}  // namespace relay_lib::crypto::session
