// Reading and replacing the configuration file.

#include "fs/private_file.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/secret_store.hpp"
#include "platform/utf8.hpp"

namespace mesh_vpn::config {

namespace {

constexpr std::string_view CONFIG_FILE_LABEL = "VPN configuration";

}  // namespace

VpnResult<AppConfig> AppConfig::load(const std::filesystem::path& path) {
  const auto read_error = [&](std::string_view text) {
    return VpnError::config("cannot read " + path.string() + ": " + std::string(text));
  };
  // The file decides who may enter (the allowed devices, the password): only its owner, the
  // user the engine runs as, may be able to change it.
  auto bytes = private_file::read(path, {.max_bytes = CONFIG_FILE_MAX_BYTES, .owner_writes_only = true});
  if (!bytes) return std::unexpected(read_error(bytes.error().text));
  if (bytes->size() > CONFIG_FILE_MAX_BYTES) {
    return std::unexpected(read_error("file is larger than " + std::to_string(CONFIG_FILE_MAX_BYTES) + " bytes"));
  }
  const std::string_view text = platform::as_text(*bytes);
  if (!platform::is_valid_utf8(text)) return std::unexpected(read_error("stream did not contain valid UTF-8"));
  return decode(text, path);
}

VpnResult<void> AppConfig::save(const std::filesystem::path& path) const {
  if (auto valid = validate_stored(); !valid) return valid;
  auto text = encode(*this);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto error = private_file::create_parent_directories(path)) return std::unexpected(VpnError::io(error));
  if (auto removed = secret_store::save(path); !removed) return removed;
  return secret_store::write_private(path, platform::as_bytes(*text), CONFIG_FILE_LABEL);
}

}  // namespace mesh_vpn::config
