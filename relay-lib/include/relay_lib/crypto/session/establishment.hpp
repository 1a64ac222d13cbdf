#pragma once
// Session establishment, a challenge and response in four messages that the callers carry:
//   1. the owner asks the recipient for a session;
//   2. the recipient creates a PendingReceiveSession and returns its challenge;
//   3. the owner creates a PendingSendSession for that challenge and sends its
//      establishment (a SessionEstablishment record, at most 2,048 bytes);
//   4. the recipient accepts it, keeps the ReceiveSession and returns the receiver
//      confirmation, which the owner's confirm checks to obtain the SendSession.
// The owner's signature binds its identity to the recipient, the challenge, the binding,
// the session id and the ephemeral key; the two confirmations prove that each side
// derived the same keys.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"
#include "relay_lib/crypto/session/receive_session.hpp"
#include "relay_lib/crypto/session/send_session.hpp"

namespace relay_lib::crypto::session {

inline constexpr std::size_t MAX_ESTABLISHMENT_LEN = 2'048;
inline constexpr std::size_t MAX_CERTIFICATE_LEN = 1'024;
inline constexpr std::uint16_t CERTIFICATE_VERSION = 1;
inline constexpr std::array<std::uint8_t, 3> NETWORK_VERSION = {0, 1, 168};

struct SessionKeys {
  AesKey aes_key;
  MacKey mac_key;
};

// AES key: HKDF-SHA256 without salt under the end-to-end label (the key AsymCrypt derives
// from the same agreement). MAC key: HKDF-SHA256 salted with the certificate digest under
// the session MAC label. An all-zero agreement fails with Cipher(NonContributoryKey).
std::expected<SessionKeys, SessionAuthenticationError> derive_keys(const SharedSecret& shared_secret,
                                                                   const Digest& certificate_digest);

class PendingSendSession {
 public:
  // InvalidLifetime for a lifetime of zero or less or an expiry past the clock's range;
  // Cipher(NonContributoryKey) for a low-order recipient.
  static std::expected<PendingSendSession, SessionAuthenticationError> create(
      const SigningKey& owner, const VerifyingKey& recipient, const SessionBinding& binding,
      const Challenge& challenge, platform::Duration lifetime, const platform::Clock& clock = platform::system_clock());

  // The SessionEstablishment bytes to send, as they are.
  platform::ByteView establishment() const { return establishment_; }
  const SessionState& state() const { return *state_; }

  // Expired, or AuthenticationFailed when the confirmation is not the recipient's. The
  // pending session is consumed either way.
  std::expected<std::shared_ptr<SendSession>, SessionAuthenticationError> confirm(
      const Confirmation& receiver_confirmation) &&;

 private:
  PendingSendSession(PreparedEncryption encryption, std::shared_ptr<const SessionState> state,
                     std::vector<std::uint8_t> establishment, const platform::Clock& clock)
      : encryption_(std::move(encryption)),
        state_(std::move(state)),
        establishment_(std::move(establishment)),
        clock_(&clock) {}

  PreparedEncryption encryption_;
  std::shared_ptr<const SessionState> state_;
  std::vector<std::uint8_t> establishment_;
  const platform::Clock* clock_;
};

struct AcceptedSession {
  std::shared_ptr<ReceiveSession> session;
  Confirmation receiver_confirmation;
};

class PendingReceiveSession {
 public:
  // A fresh random challenge; InvalidLifetime as for PendingSendSession::create.
  static std::expected<PendingReceiveSession, SessionAuthenticationError> create(
      const VerifyingKey& owner, const VerifyingKey& recipient, const SessionBinding& binding,
      platform::Duration lifetime, const platform::Clock& clock = platform::system_clock());
  // The same with a challenge drawn by the caller.
  static std::expected<PendingReceiveSession, SessionAuthenticationError> with_challenge(
      const VerifyingKey& owner, const VerifyingKey& recipient, const SessionBinding& binding,
      const Challenge& challenge, platform::Duration lifetime, const platform::Clock& clock = platform::system_clock());

  const Challenge& challenge() const { return challenge_; }
  platform::Instant expires() const { return expires_; }
  const VerifyingKey& owner() const { return owner_; }
  const VerifyingKey& recipient() const { return recipient_; }
  const SessionBinding& binding() const { return binding_; }

  // Checks the establishment against this pending session and derives the session. Changes
  // nothing here, so it may run again (and outside any lock). Sizes and bindings are
  // checked before any public-key operation.
  std::expected<AcceptedSession, SessionAuthenticationError> accept(const SigningKey& local_identity,
                                                                    platform::ByteView establishment) const;

 private:
  PendingReceiveSession(platform::Instant expires, VerifyingKey owner, VerifyingKey recipient,
                        const Challenge& challenge, const SessionBinding& binding, const platform::Clock& clock)
      : expires_(expires),
        owner_(std::move(owner)),
        recipient_(std::move(recipient)),
        challenge_(challenge),
        binding_(binding),
        clock_(&clock) {}

  platform::Instant expires_;
  VerifyingKey owner_;
  VerifyingKey recipient_;
  Challenge challenge_;
  SessionBinding binding_;
  const platform::Clock* clock_;
};

}  // namespace relay_lib::crypto::session
