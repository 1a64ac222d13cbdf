#pragma once
// The recipient side of session establishment for one local identity: hands out
// challenges, accepts establishments against them, keeps the resulting sessions where the
// receive path finds them by id, retires sessions that expire or are replaced, and bounds
// the number of requests and sessions in all and per requesting owner.
//
// Capacity unit: an unscoped request (pending, accepting or established) holds one unit of
// the total and of its owner; a scope holds one unit for both its slots (active and
// pending). Expired requests are pruned by challenge_key and accept_with_policy; get
// refuses an expired session without removing it.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/concurrent_map.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/session/establishment.hpp"

namespace relay_lib::crypto::session {

struct ReceiverSessionLimits {
  std::uint64_t max_sessions = 0;
  std::uint64_t max_sessions_per_owner = 0;
  platform::Duration challenge_lifetime{};
  platform::Duration session_lifetime{};  // counted from the challenge, not the acceptance
};

using ScopeId = std::array<std::uint8_t, 32>;
using RequestId = std::array<std::uint8_t, 32>;

// One session request, compared and hashed whole. The same request id asked again gets
// the same challenge while it is pending.
struct RequestKey {
  SessionBinding binding;
  std::optional<ScopeId> scope;  // shared by successive requests of one owner
  PublicKeyBytes owner{};
  RequestId request_id{};

  friend bool operator==(const RequestKey&, const RequestKey&) = default;
};

enum class SessionAcceptPolicy : std::uint8_t {
  Keep = 0,
  ReplaceEndpoint = 1,  // retire the owner's established sessions of the same binding
  ReplaceScope = 2,     // the scope's active request (and its session) gives way
};

class SessionRegistryError {
 public:
  enum class Kind : std::uint8_t {
    InvalidLimits,
    Capacity,
    OwnerCapacity,
    AlreadyEstablished,
    UnknownPending,
    UnknownSession,
    DuplicateSession,
    StateUnavailable,
    Authentication,  // carries the SessionAuthenticationError
  };

  SessionRegistryError(Kind kind) : kind_(kind) {}  // NOLINT: errors convert from their kind
  SessionRegistryError(SessionAuthenticationError error)  // NOLINT
      : kind_(Kind::Authentication), authentication_(std::move(error)) {}

  Kind kind() const { return kind_; }
  // The carried error of Authentication, else null.
  const SessionAuthenticationError* authentication() const {
    return kind_ == Kind::Authentication ? &authentication_ : nullptr;
  }

  friend bool operator==(const SessionRegistryError& a, const SessionRegistryError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Authentication || a.authentication_ == b.authentication_);
  }

 private:
  Kind kind_;
  SessionAuthenticationError authentication_{SessionAuthenticationError::Kind::AuthenticationFailed};
};

std::string to_string(const SessionRegistryError& error);
// The variant's name; Authentication shows its carried error's debug form as one tuple field.
std::string debug_string(const SessionRegistryError& error);

class ReceiverSessionRegistry {
 public:
  // InvalidLimits unless max sessions >= max per owner, both lifetimes are positive, the
  // session lifetime is at least the challenge lifetime and now + it is representable.
  static std::expected<std::unique_ptr<ReceiverSessionRegistry>, SessionRegistryError> create(
      SigningKey identity, const ReceiverSessionLimits& limits, const platform::Clock& clock = platform::system_clock());
  ~ReceiverSessionRegistry();

  // The challenge of the request, issued now or earlier while it is still pending.
  // owner must be the key the request names.
  std::expected<Challenge, SessionRegistryError> challenge_key(const VerifyingKey& owner, const RequestKey& request);

  // Accepts the establishment for a pending request; the expensive checks run without the
  // registry's lock, and a request removed or replaced meanwhile gives UnknownPending. Any
  // failed acceptance removes the request.
  std::expected<AcceptedSession, SessionRegistryError> accept_with_policy(const RequestKey& request,
                                                                          platform::ByteView establishment,
                                                                          SessionAcceptPolicy policy);

  // Lock-free for the registry: one shard read of the active sessions.
  std::expected<std::shared_ptr<ReceiveSession>, SessionRegistryError> get(const SessionId& session_id) const;

 private:
  struct Control;
  struct SessionIdHash {
    std::size_t operator()(const SessionId& id) const noexcept;
  };
  using ActiveSessions = platform::ConcurrentMap<SessionId, std::shared_ptr<ReceiveSession>, SessionIdHash>;

  ReceiverSessionRegistry(SigningKey identity, const ReceiverSessionLimits& limits, const platform::Clock& clock);

  // With the lock held; each returns the first error met.
  std::expected<void, SessionRegistryError> prune(platform::Instant now);
  std::expected<void, SessionRegistryError> remove_request(const RequestKey& key);
  std::expected<void, SessionRegistryError> retire_endpoint_sessions(const RequestKey& key);

  const SigningKey identity_;
  const ReceiverSessionLimits limits_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<Control> control_;
  ActiveSessions active_{16};
};

}  // namespace relay_lib::crypto::session

template <>
struct std::hash<relay_lib::crypto::session::RequestKey> {
  std::size_t operator()(const relay_lib::crypto::session::RequestKey& key) const noexcept;
};
