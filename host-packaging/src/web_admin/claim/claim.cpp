#include "web_admin/claim/claim.hpp"

#include <cstdlib>
#include <variant>

#include "platform/base64.hpp"
#include "platform/constant_time.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/utf8.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::web_admin::claim {

namespace claim_detail {

// The host makes a new launcher key at its start when none is there.
std::string key_damaged(const std::filesystem::path& path) {
  return "the Vantorel launcher key " + path.string() + " is damaged; remove it and start the host again, which makes a new one";
}
constexpr std::string_view LINK_DAMAGED = "the Vantorel setup link is damaged";

struct Open {};
struct Issued {
  platform::blake3::Hash digest;
  platform::Instant expires;
};
struct Closed {};
using Setup = std::variant<Open, Issued, Closed>;

// An absolute path from the variable, none otherwise.
std::optional<std::filesystem::path> absolute_from(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace claim_detail

struct Claim::Shared {
  std::filesystem::path directory;
  platform::blake3::Key proof_key;
  // The claim's lock: proofs and completions in arrival order; `setup` is read and written
  // only by its holder.
  platform::runtime::Semaphore lock{1};
  claim_detail::Setup setup;
};

std::expected<std::optional<platform::blake3::Key>, std::string> read_secret(const std::filesystem::path& directory) {
  auto bytes = storage::read_optional(directory / LAUNCHER_KEY_FILE, LAUNCHER_KEY_BYTES);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (!*bytes) return std::optional<platform::blake3::Key>{};
  if ((*bytes)->size() != LAUNCHER_KEY_BYTES) {
    return std::unexpected(claim_detail::key_damaged(directory / LAUNCHER_KEY_FILE));
  }
  platform::blake3::Key key{};
  std::copy((*bytes)->begin(), (*bytes)->end(), key.begin());
  platform::secure_wipe((*bytes)->data(), (*bytes)->size());
  return std::optional(key);
}

std::optional<std::array<std::uint8_t, 32>> decode_token(std::string_view text) {
  if (text.size() != TOKEN_TEXT_LENGTH) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  if (!platform::base64_decode_into(text, platform::Base64Alphabet::UrlSafe, bytes)) return std::nullopt;
  return bytes;
}

std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& directory) {
  auto bytes = storage::read_optional(directory / SETUP_TOKEN_FILE, TOKEN_TEXT_LENGTH);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (!*bytes) return std::optional<std::string>{};
  std::string text((*bytes)->begin(), (*bytes)->end());
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(std::string(claim_detail::LINK_DAMAGED) + ": stream did not contain valid UTF-8");
  }
  if (!decode_token(text)) return std::unexpected(std::string(claim_detail::LINK_DAMAGED));
  return std::optional(std::move(text));
}

std::vector<std::filesystem::path> setup_page_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto runtime = claim_detail::absolute_from("XDG_RUNTIME_DIR")) folders.push_back(*runtime / "Vantorel");
  if (auto state = claim_detail::absolute_from("XDG_STATE_HOME")) {
    folders.push_back(*state / "Vantorel");
  } else if (auto home = claim_detail::absolute_from("HOME")) {
    folders.push_back(*home / ".local/state/Vantorel");
  }
  return folders;
}

std::expected<void, std::string> retire(const std::filesystem::path& directory) {
  if (auto removed = storage::remove(directory / SETUP_TOKEN_FILE); !removed) {
    return std::unexpected(removed.error().message);
  }
  // A page left behind only points at a dead link, so failing to remove it stops nothing.
  for (const auto& folder : setup_page_folders()) {
    if (auto removed = storage::remove(folder / SETUP_PAGE_FILE); !removed) {
      VLOG_WARN("vantorel_host::web_admin::claim", "the setup link's page could not be removed",
                {"error", removed.error().message});
    }
  }
  return {};
}

Proof proof_for(const platform::blake3::Key& launcher_key, const Nonce& nonce) {
  const auto proof_key = platform::blake3::derive_key(LAUNCHER_PROOF_CONTEXT, launcher_key);
  return platform::blake3::keyed_hash(proof_key, nonce);
}

std::expected<Claim, std::string> Claim::establish(const std::filesystem::path& directory, bool configured) {
  auto existing = read_secret(directory);
  if (!existing) return std::unexpected(existing.error());
  const auto key = existing->value_or(platform::random_array<LAUNCHER_KEY_BYTES>());
  if (auto written = storage::write(directory, directory / LAUNCHER_KEY_FILE, key); !written) {
    return std::unexpected(written.error().message);
  }
  auto shared = std::make_shared<Shared>();
  shared->directory = directory;
  shared->proof_key = platform::blake3::derive_key(LAUNCHER_PROOF_CONTEXT, key);
  if (auto removed = retire(directory); !removed) return std::unexpected(removed.error());
  if (configured) {
    shared->setup = claim_detail::Closed{};
  } else {
    shared->setup = claim_detail::Open{};
  }
  return Claim(std::move(shared));
}

namespace claim_detail {

// Withdraws the link of `digest` at its expiry unless it was used or replaced by then.
platform::runtime::Task<void> withdraw_at_expiry(std::weak_ptr<Claim::Shared> weak, platform::blake3::Hash digest,
                                                 platform::Instant expires) {
  co_await platform::runtime::sleep_until(expires);
  auto shared = weak.lock();
  if (!shared) co_return;
  auto acquiring = shared->lock.acquire();
  auto lock = co_await std::move(acquiring);
  if (!lock) co_return;
  const auto* issued = std::get_if<Issued>(&shared->setup);
  if (!issued || issued->digest != digest) co_return;
  shared->setup = Open{};
  if (auto removed = retire(shared->directory); !removed) {
    VLOG_WARN("vantorel_host::web_admin::claim", "the expired setup link could not be removed",
              {"error", removed.error()});
  }
}

}  // namespace claim_detail

platform::runtime::Task<std::expected<Proof, std::string>> Claim::prove(Nonce nonce) const {
  auto shared = shared_;
  auto acquiring = shared->lock.acquire();
  auto lock = co_await std::move(acquiring);
  if (!lock) co_return std::unexpected(std::string("setup link issuance stopped"));
  const auto now = platform::runtime::now();
  const auto* issued = std::get_if<claim_detail::Issued>(&shared->setup);
  const bool keep = std::holds_alternative<claim_detail::Closed>(shared->setup) || (issued && now < issued->expires);
  if (!keep) {
    shared->setup = claim_detail::Open{};
    auto bytes = platform::random_array<32>();
    auto text = platform::base64_encode(bytes, platform::Base64Alphabet::UrlSafe);
    platform::secure_wipe(bytes.data(), bytes.size());
    const auto digest = platform::blake3::hash(platform::as_bytes(text));
    // Written with the lock held, so the state and the file change together.
    auto writing = platform::runtime::spawn_blocking([directory = shared->directory, text = std::move(text)]() mutable {
      auto written = storage::write(directory, directory / SETUP_TOKEN_FILE, platform::as_bytes(text));
      platform::secure_wipe(text.data(), text.size());
      return written;
    });
    auto written = co_await writing;
    if (!written) co_return std::unexpected("setup link issuance stopped: " + std::string(to_string(written.error())));
    if (!*written) co_return std::unexpected(written->error().message);
    shared->setup = claim_detail::Issued{digest, now + SETUP_LINK_LIFETIME};
    platform::runtime::spawn(claim_detail::withdraw_at_expiry(shared, digest, now + SETUP_LINK_LIFETIME)).detach();
  }
  co_return platform::blake3::keyed_hash(shared->proof_key, nonce);
}

platform::runtime::Task<std::expected<Pending, Refusal>> Claim::begin(std::string token) const {
  auto shared = shared_;
  auto acquiring = shared->lock.acquire();
  auto lock = co_await std::move(acquiring);
  if (!lock) co_return std::unexpected(Refusal::InvalidLink);
  if (std::holds_alternative<claim_detail::Closed>(shared->setup)) co_return std::unexpected(Refusal::Configured);
  const auto digest = platform::blake3::hash(platform::as_bytes(token));
  platform::secure_wipe(token.data(), token.size());
  if (const auto* issued = std::get_if<claim_detail::Issued>(&shared->setup)) {
    if (platform::runtime::now() < issued->expires && platform::constant_time_equal(digest, issued->digest)) {
      co_return Pending(shared, std::move(*lock));
    }
    // A wrong or late token withdraws the link; the launcher must ask for a new one.
    shared->setup = claim_detail::Open{};
    if (auto removed = retire(shared->directory); !removed) {
      VLOG_WARN("vantorel_host::web_admin::claim", "the refused setup link could not be removed",
                {"error", removed.error()});
    }
  }
  co_return std::unexpected(Refusal::InvalidLink);
}

std::expected<void, std::string> Pending::finish() && {
  shared_->setup = claim_detail::Closed{};
  auto removed = retire(shared_->directory);
  lock_.release();
  return removed;
}

}  // namespace vantorel_host::web_admin::claim
