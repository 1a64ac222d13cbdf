/*
 * Reads and writes the two one-key TOML settings files of the Home host. Both loads take the text
 * from read_private_setting, treat a missing file as a default and pass an existing one to
 * only_key, which accepts no other content. Both saves build a one-key table and hand it to
 * write_private, except that saving no password verifier deletes the file. An unreadable or
 * malformed file is an error, never the default.
 */
#include "home_runtime/settings_files.hpp"

#include <unistd.h>

#include <array>

#include "home_runtime/private_setting.hpp"
#include "mesh_vpn/secret_store.hpp"
#include "platform/toml_text/reader.hpp"
#include "platform/toml_text/writer.hpp"
#include "platform/utf8.hpp"

namespace mesh_vpn::home_runtime {

namespace settings_files_detail {

namespace toml_text = platform::toml_text;

// The message names the file but none of its content, so a stored verifier does not end up in an
// error text.
VpnError malformed(const std::filesystem::path& path) { return VpnError::config(path.string() + " is malformed"); }

// The one key of a settings document, read with `read`; anything else is malformed.
template <class T, class Reader>
VpnResult<T> only_key(const std::string& text, std::string_view key, Reader&& read, const std::filesystem::path& path) {
  auto document = toml_text::parse_document(text);
  if (!document) return std::unexpected(malformed(path));
  T value{};
  const std::array<std::string_view, 1> known = {key};
  auto read_fields =
      toml_text::FieldReader::root(*document).required(key, value, std::forward<Reader>(read)).deny_unknown(known);
  // One test covers a missing key, a value of the wrong type and any additional key, because the
  // reader collects failures along the chain.
  if (read_fields.failed()) return std::unexpected(malformed(path));
  return value;
}

}  // namespace settings_files_detail

namespace password_access {

VpnResult<std::optional<std::string>> load_password_hash(const std::filesystem::path& state_directory) {
  const std::filesystem::path path = state_directory / FILE_NAME;
  auto text = private_setting::read_private_setting(path, FILE_MAX_BYTES, LABEL);
  if (!text) return std::unexpected(std::move(text.error()));
  // A missing file is the one case that means no password. A file that lacks the key goes on to
  // only_key and fails.
  if (!*text) return std::nullopt;
  auto hash = settings_files_detail::only_key<std::string>(**text, "password_hash", platform::toml_text::read_text, path);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return std::move(*hash);
}

VpnResult<void> save_password_hash(const std::filesystem::path& state_directory, std::optional<std::string_view> verifier) {
  const std::filesystem::path path = state_directory / FILE_NAME;
  if (!verifier) {
    // ENOENT counts as success, so clearing a password that was never set, or clearing it twice,
    // works.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(private_setting::storage_error(LABEL, path, std::error_code(errno, std::generic_category()).message()));
    }
    return {};
  }
  // A TOML string holds UTF-8 only; anything else would be a file the next load refuses.
  if (!platform::is_valid_utf8(*verifier)) {
    return std::unexpected(VpnError::state("cannot encode the Home access password verifier"));
  }
  platform::toml_text::TableWriter document;
  document.text("password_hash", *verifier);
  const std::string text = platform::toml_text::table_text("", document);
  return secret_store::write_private(path, platform::as_bytes(text), LABEL);
}

}  // namespace password_access

namespace file_sharing {

VpnResult<platform::runtime::watch::Sender<bool>> load_file_sharing(const std::filesystem::path& state_directory) {
  const std::filesystem::path path = state_directory / FILE_NAME;
  auto text = private_setting::read_private_setting(path, FILE_MAX_BYTES, LABEL);
  if (!text) return std::unexpected(std::move(text.error()));
  // This default survives only when there is no file. A damaged file returns an error below and
  // does not quietly switch sharing on.
  bool enabled = true;
  if (*text) {
    auto stored = settings_files_detail::only_key<bool>(**text, "enabled", platform::toml_text::read_bool, path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    enabled = *stored;
  }
  // Only the sender is kept and the channel's first receiver is dropped. Later receivers come from
  // subscribing to the sender.
  return std::move(platform::runtime::watch::channel<bool>(enabled).first);
}

// Changes the file alone. The watch that load_file_sharing created is not touched, so the caller
// has to publish the new value itself. The default, true, is written out like any other value.
VpnResult<void> save_file_sharing(const std::filesystem::path& state_directory, bool enabled) {
  platform::toml_text::TableWriter document;
  document.boolean("enabled", enabled);
  const std::string text = platform::toml_text::table_text("", document);
  return secret_store::write_private(state_directory / FILE_NAME, platform::as_bytes(text), LABEL);
}

}  // namespace file_sharing

}  // namespace mesh_vpn::home_runtime
