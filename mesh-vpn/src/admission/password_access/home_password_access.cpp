/*
 * Holds the installed verifier behind a shared mutex and mirrors its generation in an atomic, so a
 * lease's credential can be tested without the lock. An attempt passes through admit_attempt, then
 * check with a permit of the verification gate, then record_failed_attempt if the password was
 * wrong; the caller makes these calls in that order. Argon2 work runs in blocking jobs that own
 * everything they use. The limiter has a mutex of its own, so counting attempts does not hold up
 * readers of the verifier.
 */
#include "admission/password_access/home_password_access.hpp"

#include <argon2.h>

#include <vector>

#include "admission/password_access/phc_string.hpp"
#include "platform/blake3.hpp"
#include "platform/constant_time.hpp"
#include "platform/random.hpp"
#include "platform/runtime/blocking.hpp"

namespace mesh_vpn::admission::password_access {

namespace home_password_detail {

constexpr std::string_view INVALID_VERIFIER = "Home access password verifier is invalid";

// An id outside these three gives nothing, which verify_password reports as no match rather than
// as an error.
std::optional<argon2_type> argon2_variant(std::string_view id) {
  if (id == "argon2id") return Argon2_id;
  if (id == "argon2i") return Argon2_i;
  if (id == "argon2d") return Argon2_d;
  return std::nullopt;
}

}  // namespace home_password_detail

platform::SecretArray<CREDENTIAL_TOKEN_LEN> PasswordVerifier::credential_token(
    std::string_view password) const {
  platform::blake3::Hash digest =
      platform::blake3::keyed_hash(renewal_key_.expose(), platform::as_bytes(password));
  platform::SecretArray<CREDENTIAL_TOKEN_LEN> token{
      std::span<const std::uint8_t, CREDENTIAL_TOKEN_LEN>(digest)};
  // The digest is a plain copy of the token on the stack, so it is wiped once the secret array has
  // its own.
  platform::secure_wipe(digest.data(), digest.size());
  return token;
}

std::shared_ptr<HomePasswordAccess> HomePasswordAccess::disabled() {
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<HomePasswordAccess>(new HomePasswordAccess());
}

VpnResult<std::shared_ptr<HomePasswordAccess>> HomePasswordAccess::create(
    std::optional<std::string_view> stored) {
  auto access = disabled();
  if (auto replaced = access->replace(stored); !replaced) return std::unexpected(replaced.error());
  return access;
}

VpnResult<void> HomePasswordAccess::replace(std::optional<std::string_view> stored) {
  SharedVerifier next;
  if (stored) {
    if (!parse_phc_string(*stored))
      return std::unexpected(VpnError::config(std::string(home_password_detail::INVALID_VERIFIER)));
    // The platform's random source ends the process rather than fail, so the renewal key
    // cannot be left unset.
    platform::SecretArray<RENEWAL_KEY_LEN> renewal_key;
    platform::random_fill(renewal_key.expose_mut());
    // Relaxed order is enough because only uniqueness matters: concurrent calls get different
    // numbers, and the verifier itself is published under the lock. A number is not reused when
    // another verifier replaces this one.
    const std::uint64_t generation = next_generation_.fetch_add(1, std::memory_order_relaxed);
    next = std::make_shared<const PasswordVerifier>(std::string(*stored), generation, std::move(renewal_key));
  }
  {
    std::unique_lock lock(verifier_lock_);
    verifier_.swap(next);
    // Stored before the lock is released, so two concurrent replacements cannot leave the
    // generation of one beside the verifier of the other.
    current_generation_.store(verifier_ ? verifier_->generation() : NO_VERIFIER, std::memory_order_release);
  }
  return {};  // the previous verifier goes here, outside the lock
}

SharedVerifier HomePasswordAccess::current() const {
  std::shared_lock lock(verifier_lock_);
  return verifier_;
}

bool HomePasswordAccess::is_current(const PasswordCredential& credential) const {
  // Without the first test, a credential carrying NO_VERIFIER would count as current while
  // password access is off.
  return credential.generation != NO_VERIFIER &&
         current_generation_.load(std::memory_order_acquire) == credential.generation;
}

platform::runtime::JoinHandle<VpnResult<bool>> HomePasswordAccess::check(
    platform::runtime::SemaphorePermit permit, SharedVerifier verifier,
    platform::SecretString password) const {
  // The job owns its share of the verifier, so a replace() during the check neither frees it nor
  // changes the hash being compared.
  return platform::runtime::spawn_blocking([permit = std::move(permit), verifier = std::move(verifier),
                                            password = std::move(password)]() mutable -> VpnResult<bool> {
    VpnResult<bool> matches = verify_password(*verifier, password.expose());
    password.wipe();
    // Released only after the Argon2 work, so the gate counts running verifications and not merely
    // started ones.
    permit.release();
    return matches;
  });
}

bool HomePasswordAccess::admit_attempt(std::string_view key, platform::Instant now) {
  std::lock_guard lock(attempts_lock_);
  return attempts_.admit(key, now);
}

void HomePasswordAccess::record_failed_attempt(std::string_view key, platform::Instant now) {
  std::lock_guard lock(attempts_lock_);
  attempts_.record_failure(key, now);
}

VpnResult<bool> verify_password(const PasswordVerifier& verifier, std::string_view password) {
  // Parsed again only to learn the id, because argon2_verify must be told the variant; it reads
  // the costs, salt and hash from the full string itself.
  const auto phc = parse_phc_string(verifier.hash());
  if (!phc) return std::unexpected(VpnError::state(std::string(home_password_detail::INVALID_VERIFIER)));
  const auto variant = home_password_detail::argon2_variant(phc->id);
  if (!variant) return false;
  // Any status but ARGON2_OK becomes false, so running out of memory looks the same to the caller
  // as a wrong password.
  return argon2_verify(verifier.hash().c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
}

platform::runtime::JoinHandle<VpnResult<std::string>> hash_access_password(platform::SecretString password) {
  return platform::runtime::spawn_blocking([password =
                                                std::move(password)]() mutable -> VpnResult<std::string> {
    std::array<std::uint8_t, HASH_SALT_LEN> salt{};
    // A fresh salt for each call makes the same password give a different string every time.
    platform::random_fill(salt);
    // The computed length includes the terminating null, which the std::string built from
    // `encoded` at the end leaves out.
    std::vector<char> encoded(argon2_encodedlen(HASH_PASSES, HASH_MEMORY_KIB, HASH_PARALLELISM, HASH_SALT_LEN,
                                                HASH_OUTPUT_LEN, Argon2_id));
    const int status = argon2id_hash_encoded(HASH_PASSES, HASH_MEMORY_KIB, HASH_PARALLELISM,
                                             password.expose().data(), password.size(), salt.data(),
                                             salt.size(), HASH_OUTPUT_LEN, encoded.data(), encoded.size());
    // Wiped before the status is looked at, so the failure return is covered too.
    password.wipe();
    if (status != ARGON2_OK)
      return std::unexpected(VpnError::state("cannot protect the Home access password"));
    return std::string(encoded.data());
  });
}

VpnError state_error(std::string text) {
  return VpnError::state(std::move(text));
}

}  // namespace mesh_vpn::admission::password_access
