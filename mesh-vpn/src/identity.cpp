/*
 * Loads the host's signing key from a file holding its 32-byte seed, creates that file when it is
 * absent, and shortens identity texts for display. The loading methods share read_identity, which
 * keeps a missing file apart from other failures so that each can treat absence its own way.
 * Creation writes a complete temporary file and publishes it without replacing, so starts that
 * race for the same path end with one key.
 */
#include "mesh_vpn/identity.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "fs/private_file.hpp"
#include "platform/held_file.hpp"
#include "relay_lib/config/unicode_text.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::identity {

namespace {

using relay_lib::crypto::SEED_LEN;
using relay_lib::crypto::SigningKey;

constexpr std::string_view WRONG_LENGTH = "identity must contain exactly 32 bytes";
// A new key is written under the key file's name, this marker and a UUID before it is
// published, so that a start finds what a crash left holding a seed.
constexpr std::string_view TEMPORARY_MARKER = ".identity-tmp-";
constexpr std::size_t LABEL_MIN_CHARACTERS = 23;
constexpr std::size_t LABEL_HEAD = 14;
constexpr std::size_t LABEL_TAIL = 8;

// The key is empty exactly when missing is true; other failures travel as errors instead.
struct IdentityRead {
  std::optional<SigningKey> key;
  bool missing = false;
};

VpnResult<IdentityRead> read_identity(const std::filesystem::path& path) {
  auto bytes = private_file::read(path, {.max_bytes = SEED_LEN, .owner_only = true});
  if (!bytes) {
    if (bytes.error().missing) return IdentityRead{std::nullopt, true};
    return std::unexpected(VpnError::identity(path, std::move(bytes.error().text)));
  }
  // The span below has a fixed length, so a read of any other size has to be refused before it is
  // formed.
  if (bytes->size() != SEED_LEN) return std::unexpected(VpnError::identity(path, std::string(WRONG_LENGTH)));
  const SigningKey key = SigningKey::from_bytes(std::span<const std::uint8_t, SEED_LEN>(bytes->data(), SEED_LEN));
  // Has to follow from_bytes, which takes the seed from this buffer.
  std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
  return IdentityRead{key, false};
}

VpnError io_identity_error(const std::filesystem::path& path, std::error_code error) {
  return VpnError::identity(path, error.message());
}

// Moves the complete temporary file to the path only if nothing is there: renameat2 with
// RENAME_NOREPLACE, or link() where the file system lacks it.
std::error_code publish_without_replacing(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean that the flag or the call is not supported, and only then is link
  // tried. Other errors go back as they are, among them EEXIST, by which load_or_generate
  // recognises a lost race.
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
  // link also fails with EEXIST when the path is taken, so the fallback keeps the rule of not
  // replacing.
  if (::link(temporary.c_str(), path.c_str()) != 0) return {errno, std::generic_category()};
  ::unlink(temporary.c_str());
  return {};
}

}  // namespace

VpnResult<SigningKey> IdentityStore::load(const std::filesystem::path& path) {
  auto read = read_identity(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->missing) return std::unexpected(io_identity_error(path, std::make_error_code(std::errc::no_such_file_or_directory)));
  return *read->key;
}

// An absent file is an empty optional here, where load makes it an error.
VpnResult<std::optional<SigningKey>> IdentityStore::load_if_present(const std::filesystem::path& path) {
  auto read = read_identity(path);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->key;
}

VpnResult<SigningKey> IdentityStore::load_or_generate(const std::filesystem::path& path) {
  private_file::remove_stale_temporaries(path, TEMPORARY_MARKER);
  auto read = read_identity(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->missing) return *read->key;

  if (auto error = private_file::create_parent_directories(path)) {
    // The parents could not be made because something already stands there; load then gives either
    // the key or the error that fits the path.
    if (error == std::errc::file_exists) return load(path);
    return std::unexpected(io_identity_error(path, error));
  }
  const SigningKey key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  std::error_code written;
  // Kept apart from written so that a path already taken at publishing is not confused with a
  // failure to create the temporary file. It is reset for each attempt, so an earlier result
  // cannot decide the outcome.
  std::error_code published;
  for (int attempt = 0; attempt < platform::held_file::CREATE_ATTEMPTS; ++attempt) {
    const std::filesystem::path temporary = private_file::marked_temporary(path, TEMPORARY_MARKER);
    published = {};
    written = private_file::create_held(temporary, key.expose_seed(), [&] {
      published = publish_without_replacing(temporary, path);
      return published;
    });
    if (!written) break;
    ::unlink(temporary.c_str());
    // Only a result of "try again" earns another attempt, under a fresh temporary name and at most
    // CREATE_ATTEMPTS times.
    if (written != std::errc::resource_unavailable_try_again) break;
  }
  // Another process or thread created the identity first: both end with its key.
  if (published == std::errc::file_exists) return load(path);
  if (written) return std::unexpected(io_identity_error(path, written));
  // The new name lives in the directory, so the directory is synced for the name to last through a
  // crash.
  private_file::sync_directory(path.parent_path());
  return key;
}

VpnResult<std::string> IdentityStore::public_key(const std::filesystem::path& path) {
  auto key = load(path);
  if (!key) return std::unexpected(std::move(key.error()));
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(key->verifying_key());
}

// Keeps the first 14 and last 8 characters around an ellipsis, 23 in all, so a shorter text would
// gain nothing and is returned whole, as is one whose characters cannot be counted. For 44
// characters the label keeps indexes 0 to 13 and 36 to 43.
std::string identity_label(std::string_view text) {
  const auto characters = relay_lib::config::count_scalar_values(text);
  if (!characters || *characters < LABEL_MIN_CHARACTERS) return std::string(text);
  // Byte offsets of the character boundaries that the label keeps.
  std::size_t head_end = 0;
  std::size_t tail_start = text.size();
  std::size_t index = 0;
  // at counts bytes and index counts characters, so the cuts fall between characters even where
  // one takes several bytes.
  for (std::size_t at = 0; at < text.size(); ++index) {
    if (index == LABEL_HEAD) head_end = at;
    if (index == *characters - LABEL_TAIL) tail_start = at;
    at += relay_lib::config::decode_character(text, at).length;
  }
  return std::string(text.substr(0, head_end)) + "\u2026" + std::string(text.substr(tail_start));
}

}  // namespace mesh_vpn::identity
