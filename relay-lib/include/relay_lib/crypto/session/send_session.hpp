#pragma once
// The owner's end of an authenticated session. Shared by every task that sends to the
// peer: records get distinct sequence numbers from a lock-free counter.
//
// Sending one record: encrypt, place the sealed payload in its block and finish (mine)
// the block, then finish the signer with the block's digest.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"
#include "relay_lib/crypto/session/session_state.hpp"

namespace relay_lib::crypto::session {

// A record whose sequence number is taken; it becomes a proof once the record's context
// (the digest of the block that carries it) is known.
class SessionRecordSigner {
 public:
  SessionRecordSigner(std::shared_ptr<const SessionState> state, std::uint64_t sequence)
      : state_(std::move(state)), sequence_(sequence) {}

  std::uint64_t sequence() const { return sequence_; }
  // The record tag (kind 0); BindingMismatch when the context does not fit the role.
  std::expected<SessionProof, SessionAuthenticationError> finish(const SessionRecordContext& context) const;

 private:
  std::shared_ptr<const SessionState> state_;
  std::uint64_t sequence_;
};

struct SealedSessionRecord {
  std::vector<std::uint8_t> payload;  // the end-to-end payload layout, plaintext + 60 bytes
  SessionRecordSigner signer;
};

class SendSession {
 public:
  // Made by PendingSendSession::confirm (sequence numbers from 0); the clock is the one
  // the session was created on.
  SendSession(PreparedEncryption encryption, std::shared_ptr<const SessionState> state, const platform::Clock& clock,
              std::uint64_t next_sequence = 0)
      : encryption_(std::move(encryption)), state_(std::move(state)), clock_(&clock), next_sequence_(next_sequence) {}

  const SessionState& state() const { return *state_; }
  std::uint64_t next_sequence() const { return next_sequence_.load(); }

  // True while the session has not expired and has a sequence number left.
  bool can_encrypt() const;
  // True when text is exactly the 43-character key text of the recipient.
  bool matches_recipient_identity(std::string_view text) const;
  // Errors: Expired, SequenceExhausted, Cipher (a taken sequence number stays spent).
  std::expected<SealedSessionRecord, SessionAuthenticationError> encrypt(platform::ByteView plaintext) const;

 private:
  PreparedEncryption encryption_;
  std::shared_ptr<const SessionState> state_;
  const platform::Clock* clock_;
  mutable std::atomic<std::uint64_t> next_sequence_;
};

}  // namespace relay_lib::crypto::session
