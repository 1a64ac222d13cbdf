#include "relay_lib/crypto/session/send_session.hpp"

#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::crypto::session {

std::expected<SessionProof, SessionAuthenticationError> SessionRecordSigner::finish(
    const SessionRecordContext& context) const {
  auto tag = state_->tag(sequence_, &context, TagKind::Record);
  if (!tag) return std::unexpected(tag.error());
  return SessionProof{state_->session_id(), sequence_, *tag};
}

bool SendSession::can_encrypt() const {
  return next_sequence_.load() <= MAX_SEQUENCE && clock_->now() < state_->expires();
}

bool SendSession::matches_recipient_identity(std::string_view text) const {
  return text.size() == KEY_TEXT_LEN && text == state_->recipient_text();
}

std::expected<SealedSessionRecord, SessionAuthenticationError> SendSession::encrypt(
    platform::ByteView plaintext) const {
  if (clock_->now() >= state_->expires()) return std::unexpected(SessionAuthenticationError::Kind::Expired);
  std::uint64_t sequence = next_sequence_.load();
  do {
    if (sequence > MAX_SEQUENCE) return std::unexpected(SessionAuthenticationError::Kind::SequenceExhausted);
  } while (!next_sequence_.compare_exchange_weak(sequence, sequence + 1));
  auto sealed = encryption_.encrypt(plaintext);
  if (!sealed) return std::unexpected(SessionAuthenticationError(sealed.error()));
  return SealedSessionRecord{std::move(*sealed), SessionRecordSigner(state_, sequence)};
}

}  // namespace relay_lib::crypto::session
