#include "web_admin/handlers/dns_file.hpp"

#include <cerrno>
#include <sstream>

#include "platform/toml_text/reader.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::web_admin::dns {

namespace dns_file_detail {

constexpr std::string_view HOST_NAME_RULE = "Choose a short host name without control characters.";

constexpr std::string_view PRIVATE_FILE =
    "administration files must be private regular files owned by the current host user";

// A link in the file's place is refused by the opening itself; it is as untrusted as a file
// of another owner or mode, and reported so.
std::string storage_text(const storage::StorageError& error, const std::filesystem::path& file) {
  return error.os_error == ELOOP ? std::string(PRIVATE_FILE) + ": " + file.string() : error.message;
}

std::string_view access_text(settings::HostAccess access) {
  return access == settings::HostAccess::Internet ? "internet" : "lan_only";
}

}  // namespace dns_file_detail

std::expected<Settings, std::string> parse(std::string_view text) {
  auto document = platform::toml_text::parse_document(text);
  if (!document) return std::unexpected(platform::toml_text::to_string(document.error()));
  Settings settings;
  bool has_servers = false;
  for (const auto& [key, node] : *document) {
    const std::string_view name = key.str();
    if (name == "dns_servers") {
      const auto* list = node.as_array();
      if (!list) return std::unexpected(std::string("invalid type for `dns_servers`, expected an array of strings"));
      for (const auto& element : *list) {
        const auto text_value = element.value_exact<std::string>();
        const auto address = text_value ? platform::net::parse_ip(*text_value) : std::nullopt;
        if (!address) return std::unexpected(std::string("invalid value in `dns_servers`, expected an IP address"));
        settings.dns_servers.push_back(*address);
      }
      has_servers = true;
    } else if (name == "host_access") {
      const auto value = node.value_exact<std::string>();
      if (value == "lan_only") {
        settings.host_access = settings::HostAccess::LanOnly;
      } else if (value == "internet") {
        settings.host_access = settings::HostAccess::Internet;
      } else {
        return std::unexpected(std::string("invalid value for `host_access`, expected `lan_only` or `internet`"));
      }
    } else if (name == "host_name") {
      const auto value = node.value_exact<std::string>();
      if (!value) return std::unexpected(std::string("invalid type for `host_name`, expected a string"));
      settings.host_name = *value;
    } else if (name == "home_network") {
      const auto* table = node.as_table();
      if (!table) return std::unexpected(std::string("invalid type for `home_network`, expected a table"));
      settings.home_network = *table;
    } else {
      return std::unexpected("unknown field `" + std::string(name) + "`");
    }
  }
  if (!has_servers) return std::unexpected(std::string("missing field `dns_servers`"));
  return settings;
}

std::string encode(const Settings& settings) {
  toml::table document;
  toml::array servers;
  for (const auto& address : settings.dns_servers) servers.push_back(platform::net::to_string(address));
  document.insert("dns_servers", std::move(servers));
  if (settings.host_access) document.insert("host_access", std::string(dns_file_detail::access_text(*settings.host_access)));
  if (settings.host_name) document.insert("host_name", *settings.host_name);
  if (settings.home_network) document.insert("home_network", *settings.home_network);
  std::ostringstream out;
  out << toml::toml_formatter(document);
  return out.str() + "\n";
}

std::expected<std::optional<Settings>, std::string> Store::read(bool with_context) const {
  auto bytes = storage::read_optional(file(), FILE_CAP);
  if (!bytes) return std::unexpected(dns_file_detail::storage_text(bytes.error(), file()));
  if (!*bytes) return std::optional<Settings>{};
  const std::string text((*bytes)->begin(), (*bytes)->end());
  auto parsed = parse(text);
  if (!parsed) {
    return std::unexpected(with_context ? std::string(MALFORMED) + ": " + parsed.error() + " (" + file().string() + ")"
                                        : parsed.error());
  }
  if (parsed->host_name && !settings::valid_host_name(*parsed->host_name)) {
    return std::unexpected(std::string(dns_file_detail::HOST_NAME_RULE));
  }
  return std::optional<Settings>(std::move(*parsed));
}

std::expected<std::optional<Settings>, std::string> Store::load() const { return read(true); }

std::expected<void, std::string> Store::write(const Settings& settings) const {
  // A file that is not ours to replace (a link, another mode, too large) stays untouched.
  if (auto present = storage::read_optional(file(), FILE_CAP); !present) {
    return std::unexpected(dns_file_detail::storage_text(present.error(), file()));
  }
  const auto text = encode(settings);
  const auto bytes = platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = storage::write(directory_, file(), bytes); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> Store::host_name() const {
  auto saved = read(false);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::optional<std::string>{};
  return (*saved)->host_name;
}

}  // namespace vantorel_host::web_admin::dns
