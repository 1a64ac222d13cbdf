#include "relay_lib/crypto/session/receive_session.hpp"

namespace relay_lib::crypto::session {

using AuthKind = SessionAuthenticationError::Kind;

std::expected<AuthenticatedSessionRecord, SessionAuthenticationError> ReceiveSession::authenticate(
    const SessionProof& proof, const SessionRecordContext& context) const {
  // Cheap checks and the window come before the keyed hash, so refused records cost little.
  if (clock_->now() >= state_.expires()) return std::unexpected(AuthKind::Expired);
  if (proof.session_id != state_.session_id()) return std::unexpected(AuthKind::BindingMismatch);
  if (proof.sequence > MAX_SEQUENCE) return std::unexpected(AuthKind::SequenceExhausted);
  if (auto fresh = window_.precheck(proof.sequence); !fresh) return std::unexpected(fresh.error());
  if (auto tagged = state_.verify_tag(proof.tag, proof.sequence, &context, TagKind::Record); !tagged) {
    return std::unexpected(tagged.error());
  }
  return AuthenticatedSessionRecord(this, proof.sequence);
}

std::expected<DecryptedAuthenticatedRecord, SessionAuthenticationError> AuthenticatedSessionRecord::decrypt(
    platform::ByteView sealed) const {
  if (sealed.size() > MAX_SEALED_RECORD) {
    return std::unexpected(SessionAuthenticationError(PreparedCipherError::Kind::PayloadTooLarge));
  }
  auto plaintext = session_->decryption_.decrypt(sealed);
  if (!plaintext) return std::unexpected(SessionAuthenticationError(plaintext.error()));
  return DecryptedAuthenticatedRecord(std::move(*plaintext), session_, sequence_);
}

std::expected<OwnedDecryptedAuthenticatedRecord, SessionAuthenticationError> DecryptedAuthenticatedRecord::into_owned(
    std::shared_ptr<ReceiveSession> handle) && {
  if (handle.get() != session_) return std::unexpected(AuthKind::BindingMismatch);
  return OwnedDecryptedAuthenticatedRecord(std::move(plaintext_), std::move(handle), sequence_);
}

std::expected<std::vector<std::uint8_t>, SessionAuthenticationError> OwnedDecryptedAuthenticatedRecord::commit() && {
  // The handle goes with this record whatever the outcome.
  const std::shared_ptr<ReceiveSession> session = std::move(session_);
  if (session->clock_->now() >= session->state_.expires()) return std::unexpected(AuthKind::Expired);
  if (auto committed = session->window_.commit(sequence_); !committed) return std::unexpected(committed.error());
  return std::move(plaintext_);
}

}  // namespace relay_lib::crypto::session
