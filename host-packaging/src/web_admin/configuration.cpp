#include "web_admin/configuration.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/toml_text/reader.hpp"
#include "platform/toml_text/writer.hpp"
#include "platform/utf8.hpp"
#include "web_admin/password.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::web_admin::configuration {

namespace configuration_detail {

constexpr std::string_view SETTINGS_FILE = "admin.toml";
constexpr std::string_view OLD_PASSWORD_FILE = "admin-password";
constexpr std::string_view MALFORMED = "administration settings are malformed";
constexpr std::uint16_t PRIVATE_PORTS_START = 49152;

std::expected<Configuration, std::string> parse(std::string_view text) {
  auto document = platform::toml_text::parse_document(text);
  if (!document) return std::unexpected(std::string(MALFORMED));
  Configuration settings;
  bool has_port = false;
  for (const auto& [key, node] : *document) {
    if (key == "port") {
      const auto value = node.value_exact<std::int64_t>();
      if (!node.is_integer() || !value || *value < 0 || *value > 65535) return std::unexpected(std::string(MALFORMED));
      settings.port = static_cast<std::uint16_t>(*value);
      has_port = true;
    } else if (key == "password_hash") {
      const auto value = node.value_exact<std::string>();
      if (!node.is_string() || !value) return std::unexpected(std::string(MALFORMED));
      settings.password_hash = *value;
    } else if (key == "local_without_password") {
      const auto value = node.value_exact<bool>();
      if (!node.is_boolean() || !value) return std::unexpected(std::string(MALFORMED));
      settings.local_without_password = *value;
    } else {
      return std::unexpected(std::string(MALFORMED));
    }
  }
  if (!has_port) return std::unexpected(std::string(MALFORMED));
  if (settings.port < PRIVATE_PORTS_START) {
    return std::unexpected(std::string("choose a browser administration port in the private range 49152–65535"));
  }
  if (settings.local_without_password && settings.password_hash) {
    return std::unexpected(std::string("passwordless local administration cannot also have a password"));
  }
  if (settings.password_hash && !password::is_phc(*settings.password_hash)) {
    return std::unexpected(std::string("administration password hash is invalid"));
  }
  if (settings.port != ADMINISTRATION_PORT) {
    return std::unexpected("browser administration on this computer uses its fixed loopback port " +
                           std::to_string(ADMINISTRATION_PORT));
  }
  return settings;
}

}  // namespace configuration_detail

std::expected<Configuration, std::string> load_local(const std::filesystem::path& directory) {
  const auto settings_path = directory / configuration_detail::SETTINGS_FILE;
  const auto old_path = directory / configuration_detail::OLD_PASSWORD_FILE;
  struct stat status {};
  if (::lstat(old_path.c_str(), &status) == 0) {
    if (auto gone = storage::remove(settings_path); !gone) return std::unexpected(gone.error().message);
    if (auto gone = storage::remove(old_path); !gone) return std::unexpected(gone.error().message);
    return Configuration{};
  }
  if (errno != ENOENT) return std::unexpected(storage::StorageError::system(errno).message + ": " + old_path.string());

  auto bytes = storage::read_optional(settings_path, SETTINGS_CAP);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (!*bytes) return Configuration{};
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  // Every refusal of the content names the file, so the owner knows which one to mend.
  const auto about_file = [&](std::string refusal) { return std::unexpected(refusal + ": " + settings_path.string()); };
  if (!platform::is_valid_utf8(text)) return about_file("stream did not contain valid UTF-8");
  auto settings = configuration_detail::parse(text);
  if (!settings) return about_file(std::move(settings.error()));
  return settings;
}

std::string encode(const Configuration& settings) {
  platform::toml_text::TableWriter table;
  table.integer("port", settings.port);
  if (settings.password_hash) table.text("password_hash", *settings.password_hash);
  table.boolean("local_without_password", settings.local_without_password);
  return platform::toml_text::table_text("", table);
}

std::expected<void, std::string> save_local(const std::filesystem::path& directory, const Configuration& settings) {
  const auto text = encode(settings);
  auto written = storage::write(directory, directory / configuration_detail::SETTINGS_FILE, platform::as_bytes(text));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace vantorel_host::web_admin::configuration
