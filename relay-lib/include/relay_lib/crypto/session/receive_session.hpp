#pragma once
// The recipient's end of an authenticated session, and the three stages a received record
// goes through: authenticated (tag checked, window prechecked), decrypted, and owned (bound
// to a shared handle on its session so that another task can deliver it later). Only
// commit changes the replay window, so a forged, undecryptable or late record never blocks
// the genuine one.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"
#include "relay_lib/crypto/session/replay_window.hpp"
#include "relay_lib/crypto/session/session_state.hpp"

namespace relay_lib::crypto::session {

// Largest sealed record accepted for decryption: 524,288 plaintext bytes + 60.
inline constexpr std::size_t MAX_SEALED_RECORD = MAX_COUNTER_PLAINTEXT + PAYLOAD_OVERHEAD;

class ReceiveSession;

class OwnedDecryptedAuthenticatedRecord {
 public:
  std::uint64_t sequence() const { return sequence_; }
  const std::vector<std::uint8_t>& plaintext() const { return plaintext_; }
  // Expired, or the window's Replay / Retired; else the plaintext, now delivered once.
  std::expected<std::vector<std::uint8_t>, SessionAuthenticationError> commit() &&;

 private:
  friend class DecryptedAuthenticatedRecord;
  OwnedDecryptedAuthenticatedRecord(std::vector<std::uint8_t> plaintext, std::shared_ptr<ReceiveSession> session,
                                    std::uint64_t sequence)
      : plaintext_(std::move(plaintext)), session_(std::move(session)), sequence_(sequence) {}

  std::vector<std::uint8_t> plaintext_;
  std::shared_ptr<ReceiveSession> session_;
  std::uint64_t sequence_;
};

// Borrows its session: valid while the caller holds the session.
class DecryptedAuthenticatedRecord {
 public:
  std::uint64_t sequence() const { return sequence_; }
  const std::vector<std::uint8_t>& plaintext() const { return plaintext_; }
  // BindingMismatch unless handle is the very session object the record was
  // authenticated on (a session with equal keys is not enough).
  std::expected<OwnedDecryptedAuthenticatedRecord, SessionAuthenticationError> into_owned(
      std::shared_ptr<ReceiveSession> handle) &&;

 private:
  friend class AuthenticatedSessionRecord;
  DecryptedAuthenticatedRecord(std::vector<std::uint8_t> plaintext, const ReceiveSession* session,
                               std::uint64_t sequence)
      : plaintext_(std::move(plaintext)), session_(session), sequence_(sequence) {}

  std::vector<std::uint8_t> plaintext_;
  const ReceiveSession* session_;
  std::uint64_t sequence_;
};

// Borrows its session: valid while the caller holds the session.
class AuthenticatedSessionRecord {
 public:
  std::uint64_t sequence() const { return sequence_; }
  // Cipher carrying PayloadTooLarge (524,349 bytes or more), MalformedPayload,
  // WrongSender or AuthenticationFailed.
  std::expected<DecryptedAuthenticatedRecord, SessionAuthenticationError> decrypt(platform::ByteView sealed) const;

 private:
  friend class ReceiveSession;
  AuthenticatedSessionRecord(const ReceiveSession* session, std::uint64_t sequence)
      : session_(session), sequence_(sequence) {}

  const ReceiveSession* session_;
  std::uint64_t sequence_;
};

class ReceiveSession {
 public:
  ReceiveSession(PreparedDecryption decryption, SessionState state, const platform::Clock& clock)
      : decryption_(std::move(decryption)), state_(std::move(state)), clock_(&clock) {}

  const SessionState& state() const { return state_; }

  // In this order: Expired, BindingMismatch (another session id), SequenceExhausted,
  // the window's precheck, then the tag (BindingMismatch or AuthenticationFailed).
  std::expected<AuthenticatedSessionRecord, SessionAuthenticationError> authenticate(
      const SessionProof& proof, const SessionRecordContext& context) const;

  // Retirement of the replay window: final, wakes every waiter.
  void retire() { window_.retire(); }
  bool is_retired() const { return window_.is_retired(); }
  // An asynchronous wait that completes once the session is retired (at once if it is
  // already). It holds the retirement signal, not the session, and is cancel-safe.
  platform::runtime::WaitForCancellation retired() const { return window_.retired(); }

 private:
  friend class AuthenticatedSessionRecord;
  friend class OwnedDecryptedAuthenticatedRecord;

  PreparedDecryption decryption_;
  SessionState state_;
  const platform::Clock* clock_;
  mutable ReplayWindow window_;
};

}  // namespace relay_lib::crypto::session
