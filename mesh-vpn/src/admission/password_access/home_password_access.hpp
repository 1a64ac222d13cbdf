#pragma once
// The Home access password as the host keeps it: never the password itself, only its
// Argon2id hash in PHC string form, installed as the current verifier. Each installed
// verifier is a new generation with a fresh renewal key; a lease admitted with the password
// carries a credential of that generation and stops being allowed once another verifier
// (or none) is installed. Checks run on the blocking pool, at most two at once, behind an
// attempt limiter.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "admission/password_access/attempt_limiter.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/secret.hpp"

namespace mesh_vpn::admission::password_access {

inline constexpr std::size_t RENEWAL_KEY_LEN = 32;
inline constexpr std::size_t CREDENTIAL_TOKEN_LEN = 32;
// Concurrent Argon2 verifications.
inline constexpr std::size_t VERIFICATION_PERMITS = 2;

// Argon2id parameters of a newly protected password (memory in KiB).
inline constexpr std::uint32_t HASH_MEMORY_KIB = 19456;
inline constexpr std::uint32_t HASH_PASSES = 2;
inline constexpr std::uint32_t HASH_PARALLELISM = 1;
inline constexpr std::size_t HASH_SALT_LEN = 16;
inline constexpr std::size_t HASH_OUTPUT_LEN = 32;

// The proof that a lease was admitted with the access password of one verifier generation.
struct PasswordCredential {
  platform::SecretArray<CREDENTIAL_TOKEN_LEN> token;
  std::uint64_t generation = 0;
  friend bool operator==(const PasswordCredential&, const PasswordCredential&) = default;
};

class PasswordVerifier {
 public:
  PasswordVerifier(std::string hash, std::uint64_t generation,
                   platform::SecretArray<RENEWAL_KEY_LEN> renewal_key)
      : hash_(std::move(hash)), generation_(generation), renewal_key_(std::move(renewal_key)) {}

  const std::string& hash() const noexcept { return hash_; }
  std::uint64_t generation() const noexcept { return generation_; }
  // The BLAKE3 keyed hash of the password's bytes under this verifier's renewal key: what a
  // lease keeps instead of the password, so that a renewal needs no Argon2 work.
  platform::SecretArray<CREDENTIAL_TOKEN_LEN> credential_token(std::string_view password) const;

 private:
  std::string hash_;
  std::uint64_t generation_;
  platform::SecretArray<RENEWAL_KEY_LEN> renewal_key_;
};

using SharedVerifier = std::shared_ptr<const PasswordVerifier>;

class HomePasswordAccess {
 public:
  // Password access off: no verifier, generation 0 next, an empty limiter.
  static std::shared_ptr<HomePasswordAccess> disabled();
  // disabled() followed by replace(stored).
  static VpnResult<std::shared_ptr<HomePasswordAccess>> create(std::optional<std::string_view> stored);

  // Installs a verifier for the PHC string, or none. A text that is not a PHC string fails
  // with VpnError::Config "Home access password verifier is invalid" and changes nothing.
  VpnResult<void> replace(std::optional<std::string_view> stored);
  SharedVerifier current() const;
  bool configured() const { return current() != nullptr; }
  // Whether a verifier of the credential's generation is installed (the token is not compared).
  bool is_current(const PasswordCredential& credential) const;

  // Verifies the password against the verifier on the current runtime's blocking pool. The job
  // keeps the permit (of verification_gate()) until it ends and wipes the password whatever
  // happens. Its value: whether the password matches, or VpnError::State "Home access
  // password verifier is invalid".
  platform::runtime::JoinHandle<VpnResult<bool>> check(platform::runtime::SemaphorePermit permit,
                                                       SharedVerifier verifier,
                                                       platform::SecretString password) const;
  const platform::runtime::Semaphore& verification_gate() const noexcept { return verification_; }

  // The attempt limiter under its lock: admit before a password is verified, record_failure
  // after a wrong one.
  bool admit_attempt(std::string_view key, platform::Instant now);
  void record_failed_attempt(std::string_view key, platform::Instant now);
  // Reads the limiter under its lock (for the tests' memory bounds).
  template <class Reader>
  auto read_limiter(Reader&& reader) const {
    std::lock_guard lock(attempts_lock_);
    return std::forward<Reader>(reader)(static_cast<const AttemptLimiter&>(attempts_));
  }

 private:
  HomePasswordAccess() = default;

  platform::runtime::Semaphore verification_{VERIFICATION_PERMITS};
  mutable std::shared_mutex verifier_lock_;
  SharedVerifier verifier_;
  // The installed verifier's generation (NO_VERIFIER when none), for is_current on the
  // packet path; changed with verifier_ under its lock.
  static constexpr std::uint64_t NO_VERIFIER = UINT64_MAX;
  std::atomic<std::uint64_t> current_generation_{NO_VERIFIER};
  std::atomic<std::uint64_t> next_generation_{0};
  mutable std::mutex attempts_lock_;
  AttemptLimiter attempts_;
};

// The verification itself, as check() runs it: parse the PHC string, then verify with Argon2
// under the algorithm, version, parameters and salt it records. A mismatch and every other
// failure of the verification are "no match".
VpnResult<bool> verify_password(const PasswordVerifier& verifier, std::string_view password);

// Hashes the password with Argon2id (version 19, 19456 KiB, 2 passes, parallelism 1, a
// 16-byte random salt, 32 bytes out) on the current runtime's blocking pool and gives the PHC
// string, or VpnError::State "cannot protect the Home access password". The password is
// wiped whether hashing succeeded or not. A failed join is the caller's to report.
platform::runtime::JoinHandle<VpnResult<std::string>> hash_access_password(platform::SecretString password);

// VpnError::State carrying the text.
VpnError state_error(std::string text);

}  // namespace mesh_vpn::admission::password_access
