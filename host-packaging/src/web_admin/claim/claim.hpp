#pragma once
// The first-run claim: who may choose the administrator credential on a new host. The
// private "launcher-key" lets this server prove to the launcher that it is this account's
// host; answering that proof issues a setup link, a token written to the private
// "setup-token" file, which the launcher reads and hands to the page. Showing the token to
// the setup endpoint proves the right to read the owner's private files.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blake3.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace vantorel_host::web_admin::claim {

inline constexpr std::string_view LAUNCHER_KEY_FILE = "launcher-key";
inline constexpr std::string_view SETUP_TOKEN_FILE = "setup-token";
inline constexpr std::size_t LAUNCHER_KEY_BYTES = 32;
inline constexpr std::size_t TOKEN_TEXT_LENGTH = 43;
inline constexpr auto SETUP_LINK_LIFETIME = std::chrono::seconds(900);
// The private page through which the launcher hands the link to the browser, so the token
// is never an argument or a variable of another process; it goes whenever the link goes.
inline constexpr std::string_view SETUP_PAGE_FILE = "setup-link.html";
// The derivation context of the launcher proof key; the launcher uses the same text.
inline constexpr std::string_view LAUNCHER_PROOF_CONTEXT = "vantorel_host 2026-12-15 web_admin launcher proof";

using Nonce = std::array<std::uint8_t, 32>;
using Proof = platform::blake3::Hash;

// The launcher key, none before the first start.
std::expected<std::optional<platform::blake3::Key>, std::string> read_secret(const std::filesystem::path& directory);
// The outstanding setup token text, none when no link is out.
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& directory);
// Removes "setup-token" and the launcher's page of the link.
std::expected<void, std::string> retire(const std::filesystem::path& directory);
// Where the launcher's page may be: "Vantorel" in the owner's runtime folder, then in the
// state folder; the launcher writes to the first, the host removes from both, since the
// environment of a login agent may lack one of them.
std::vector<std::filesystem::path> setup_page_folders();
// The launcher's side of the proof: the keyed hash of its nonce under the derived key.
Proof proof_for(const platform::blake3::Key& launcher_key, const Nonce& nonce);
// The 32 bytes of a strict 43-character unpadded base64url text.
std::optional<std::array<std::uint8_t, 32>> decode_token(std::string_view text);

enum class Refusal : std::uint8_t { Configured, InvalidLink };

class Pending;

class Claim {
 public:
  // Writes the launcher key (made on the first start), withdraws any link of an earlier run,
  // and starts closed when administration access is already `configured`. Blocking.
  static std::expected<Claim, std::string> establish(const std::filesystem::path& directory, bool configured);

  // The proof for `nonce`; issues a setup link first when none is valid. A link still unused
  // at its expiry is withdrawn then.
  platform::runtime::Task<std::expected<Proof, std::string>> prove(Nonce nonce) const;
  // Holds the claim for a completion with `token`. A wrong or late token withdraws the link.
  platform::runtime::Task<std::expected<Pending, Refusal>> begin(std::string token) const;

  struct Shared;

 private:
  explicit Claim(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// A completion in progress: it holds the claim's lock, so proofs and other completions wait.
// Dropped without finish, the link stays valid for another try.
class Pending {
 public:
  Pending(std::shared_ptr<Claim::Shared> shared, platform::runtime::SemaphorePermit lock)
      : shared_(std::move(shared)), lock_(std::move(lock)) {}
  // Closes the claim for the rest of the run and removes "setup-token".
  std::expected<void, std::string> finish() &&;

 private:
  std::shared_ptr<Claim::Shared> shared_;
  platform::runtime::SemaphorePermit lock_;
};

}  // namespace vantorel_host::web_admin::claim
