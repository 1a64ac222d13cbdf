#include "relay_lib/crypto/session/establishment.hpp"

#include <algorithm>
#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "../../util/verify_flatbuffer.hpp"
#include "lifetime.hpp"
#include "platform/blake3.hpp"
#include "platform/random.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/schema/session_authentication_generated.h"

namespace relay_lib::crypto::session {

namespace wire = korvanemesh::session_authentication;
using AuthKind = SessionAuthenticationError::Kind;

namespace {

// Readers use the default limits: the size caps are checked before anything is parsed.
constexpr platform::VerifyLimits RECORD_LIMITS{.max_bytes = util::DEFAULT_MAX_BYTES};

bool same_bytes(const flatbuffers::Vector<std::uint8_t>* field, std::span<const std::uint8_t> expected) {
  return field->size() == expected.size() && std::equal(field->begin(), field->end(), expected.begin());
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(const flatbuffers::Vector<std::uint8_t>* field) {
  std::array<std::uint8_t, N> out;
  std::copy_n(field->data(), N, out.begin());
  return out;
}

std::vector<std::uint8_t> build_certificate(const SigningKey& owner, const VerifyingKey& recipient,
                                            const SessionBinding& binding, const X25519PublicKey& ephemeral,
                                            const Challenge& challenge, const SessionId& session_id) {
  flatbuffers::FlatBufferBuilder builder(512);
  const auto network_version = builder.CreateVector(NETWORK_VERSION.data(), NETWORK_VERSION.size());
  const auto owner_key = builder.CreateVector(owner.verifying_key().as_bytes().data(), PUBLIC_KEY_LEN);
  const auto recipient_key = builder.CreateVector(recipient.as_bytes().data(), PUBLIC_KEY_LEN);
  const auto ephemeral_key = builder.CreateVector(ephemeral.data(), ephemeral.size());
  const auto challenge_bytes = builder.CreateVector(challenge.data(), challenge.size());
  const auto id = builder.CreateVector(session_id.data(), session_id.size());
  const auto context = builder.CreateVector(binding.context.data(), binding.context.size());
  // A role of 0 is the field's default and is left out.
  builder.Finish(wire::CreateSessionCertificate(builder, CERTIFICATE_VERSION, network_version,
                                                static_cast<wire::SessionRole>(binding.role), owner_key,
                                                recipient_key, ephemeral_key, challenge_bytes, id, context));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::vector<std::uint8_t> build_establishment(platform::ByteView certificate, const Signature& signature,
                                              const Tag& owner_confirmation) {
  flatbuffers::FlatBufferBuilder builder(certificate.size() + 256);
  const auto certificate_bytes = builder.CreateVector(certificate.data(), certificate.size());
  const auto signature_bytes = builder.CreateVector(signature.data(), signature.size());
  const auto confirmation = builder.CreateVector(owner_confirmation.data(), owner_confirmation.size());
  builder.Finish(wire::CreateSessionEstablishment(builder, certificate_bytes, signature_bytes, confirmation));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace

std::expected<SessionKeys, SessionAuthenticationError> derive_keys(const SharedSecret& shared_secret,
                                                                   const Digest& certificate_digest) {
  if (primitives::is_all_zero(shared_secret.expose())) {
    return std::unexpected(SessionAuthenticationError(PreparedCipherError::Kind::NonContributoryKey));
  }
  SessionKeys keys;
  primitives::hkdf_sha256({}, shared_secret.expose(), platform::as_bytes(labels::E2E_AES_KEY),
                          keys.aes_key.expose_mut());
  primitives::hkdf_sha256(certificate_digest, shared_secret.expose(), platform::as_bytes(labels::SESSION_MAC_KEY),
                          keys.mac_key.expose_mut());
  return keys;
}

std::expected<PendingSendSession, SessionAuthenticationError> PendingSendSession::create(
    const SigningKey& owner, const VerifyingKey& recipient, const SessionBinding& binding, const Challenge& challenge,
    platform::Duration lifetime, const platform::Clock& clock) {
  const auto expires = detail::expiry_after(clock.now(), lifetime);
  if (!expires) return std::unexpected(AuthKind::InvalidLifetime);

  X25519SecretKey ephemeral;
  platform::random_fill(ephemeral.expose_mut());
  const X25519PublicKey ephemeral_public = primitives::x25519_public_key(ephemeral);
  const SessionId session_id = platform::random_array<SESSION_ID_LEN>();

  const std::vector<std::uint8_t> certificate =
      build_certificate(owner, recipient, binding, ephemeral_public, challenge, session_id);
  const Digest certificate_digest = platform::blake3::hash(certificate);
  const SharedSecret shared = primitives::x25519(ephemeral, AsymCrypt::ed_pub_to_x25519(recipient));
  auto keys = derive_keys(shared, certificate_digest);
  if (!keys) return std::unexpected(keys.error());

  auto state = std::make_shared<const SessionState>(*expires, session_id, owner.verifying_key(), recipient,
                                                    certificate_digest, keys->mac_key, binding);
  const Tag owner_confirmation = *state->tag(0, nullptr, TagKind::OwnerConfirmation);
  const Signature signature = owner.sign(certificate);
  return PendingSendSession(
      PreparedEncryption::from_parts(ephemeral_public, keys->aes_key, NonceMode::counter(0)), std::move(state),
      build_establishment(certificate, signature, owner_confirmation), clock);
}

std::expected<std::shared_ptr<SendSession>, SessionAuthenticationError> PendingSendSession::confirm(
    const Confirmation& receiver_confirmation) && {
  PendingSendSession consumed = std::move(*this);
  if (consumed.clock_->now() >= consumed.state_->expires()) return std::unexpected(AuthKind::Expired);
  if (auto verified =
          consumed.state_->verify_tag(receiver_confirmation, 0, nullptr, TagKind::ReceiverConfirmation);
      !verified) {
    return std::unexpected(verified.error());
  }
  return std::make_shared<SendSession>(std::move(consumed.encryption_),
                                       consumed.state_, *consumed.clock_);
}

std::expected<PendingReceiveSession, SessionAuthenticationError> PendingReceiveSession::create(
    const VerifyingKey& owner, const VerifyingKey& recipient, const SessionBinding& binding,
    platform::Duration lifetime, const platform::Clock& clock) {
  return with_challenge(owner, recipient, binding, platform::random_array<CHALLENGE_LEN>(), lifetime, clock);
}

std::expected<PendingReceiveSession, SessionAuthenticationError> PendingReceiveSession::with_challenge(
    const VerifyingKey& owner, const VerifyingKey& recipient, const SessionBinding& binding,
    const Challenge& challenge, platform::Duration lifetime, const platform::Clock& clock) {
  const auto expires = detail::expiry_after(clock.now(), lifetime);
  if (!expires) return std::unexpected(AuthKind::InvalidLifetime);
  return PendingReceiveSession(*expires, owner, recipient, challenge, binding, clock);
}

std::expected<AcceptedSession, SessionAuthenticationError> PendingReceiveSession::accept(
    const SigningKey& local_identity, platform::ByteView establishment) const {
  if (clock_->now() >= expires_) return std::unexpected(AuthKind::Expired);
  if (!(local_identity.verifying_key() == recipient_)) return std::unexpected(AuthKind::BindingMismatch);
  if (establishment.size() > MAX_ESTABLISHMENT_LEN) return std::unexpected(AuthKind::EstablishmentTooLarge);

  auto record = util::verify_record<wire::SessionEstablishment>(establishment, RECORD_LIMITS);
  if (!record) return std::unexpected(AuthKind::MalformedEstablishment);
  const platform::ByteView certificate_bytes = util::byte_view(record->root->certificate());
  if (certificate_bytes.size() > MAX_CERTIFICATE_LEN) return std::unexpected(AuthKind::EstablishmentTooLarge);
  auto certificate = util::verify_record<wire::SessionCertificate>(certificate_bytes, RECORD_LIMITS);
  if (!certificate) return std::unexpected(AuthKind::MalformedEstablishment);
  const wire::SessionCertificate& cert = *certificate->root;

  // Every binding is compared before any public-key operation.
  if (static_cast<std::uint8_t>(cert.role()) != static_cast<std::uint8_t>(binding_.role) ||
      !same_bytes(cert.owner(), owner_.as_bytes()) || !same_bytes(cert.recipient(), recipient_.as_bytes()) ||
      !same_bytes(cert.challenge(), challenge_) || !same_bytes(cert.context(), binding_.context)) {
    return std::unexpected(AuthKind::BindingMismatch);
  }
  const auto* signature = record->root->signature();
  const auto* owner_confirmation = record->root->owner_confirmation();
  if (cert.ephemeral()->size() != X25519_KEY_LEN || cert.session_id()->size() != SESSION_ID_LEN ||
      signature->size() != SIGNATURE_LEN || owner_confirmation->size() != TAG_LEN) {
    return std::unexpected(AuthKind::MalformedEstablishment);
  }
  if (!owner_.verify(certificate_bytes, util::byte_view(signature))) {
    return std::unexpected(AuthKind::InvalidCertificate);
  }

  const X25519PublicKey ephemeral = to_array<X25519_KEY_LEN>(cert.ephemeral());
  const SharedSecret shared = primitives::x25519(AsymCrypt::ed_priv_to_x25519(local_identity), ephemeral);
  const Digest certificate_digest = platform::blake3::hash(certificate_bytes);
  auto keys = derive_keys(shared, certificate_digest);
  if (!keys) return std::unexpected(keys.error());

  SessionState state(expires_, to_array<SESSION_ID_LEN>(cert.session_id()), owner_, recipient_, certificate_digest,
                     keys->mac_key, binding_);
  if (auto confirmed = state.verify_tag(to_array<TAG_LEN>(owner_confirmation), 0, nullptr,
                                        TagKind::OwnerConfirmation);
      !confirmed) {
    return std::unexpected(confirmed.error());
  }
  const Confirmation receiver_confirmation = *state.tag(0, nullptr, TagKind::ReceiverConfirmation);
  // The work above takes time; the deadline is checked again before the session exists.
  if (clock_->now() >= expires_) return std::unexpected(AuthKind::Expired);
  return AcceptedSession{
      std::make_shared<ReceiveSession>(PreparedDecryption::from_key(ephemeral, keys->aes_key), std::move(state),
                                       *clock_),
      receiver_confirmation};
}

}  // namespace relay_lib::crypto::session
