#include "web_admin/network/settings.hpp"

#include "platform/log.hpp"
#include "platform/toml_text/reader.hpp"
#include "platform/toml_text/writer.hpp"
#include "platform/utf8.hpp"
#include "web_admin/certificate.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::web_admin::network {

namespace settings_detail {

constexpr std::size_t SETTINGS_CAP = 4096;
constexpr std::string_view SETTINGS_MALFORMED = "saved LAN administration settings are malformed";
constexpr std::string_view CERTIFICATE_MALFORMED = "saved LAN administration certificate is malformed";

bool is_private(const platform::net::IpAddr& address) {
  if (!address.is_v4()) return false;
  const auto octets = address.v4_octets();
  return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
         (octets[0] == 192 && octets[1] == 168);
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path, std::size_t cap) {
  auto bytes = web_admin::storage::read_optional(path, cap);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (!*bytes) return std::unexpected(std::string());  // missing: an empty error
  std::string text((*bytes)->begin(), (*bytes)->end());
  if (!platform::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8: " + path.string());
  return text;
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  const auto malformed = [](std::string_view detail) {
    return std::unexpected(std::string(SETTINGS_MALFORMED) + ": " + std::string(detail));
  };
  auto document = platform::toml_text::parse_document(text);
  if (!document) return malformed(platform::toml_text::to_string(document.error()));
  Settings settings;
  bool has_enabled = false;
  for (const auto& [key, node] : *document) {
    if (key == "enabled") {
      const auto value = node.value_exact<bool>();
      if (!value) return malformed("invalid type for `enabled`, expected a boolean");
      settings.enabled = *value;
      has_enabled = true;
    } else if (key == "address") {
      const auto value = node.value_exact<std::string>();
      const auto address = value ? platform::net::parse_ip(*value) : std::nullopt;
      if (!address || !address->is_v4()) return malformed("invalid value for `address`, expected an IPv4 address");
      settings.address = address;
    } else if (key == "allowed_network") {
      const auto value = node.value_exact<std::string>();
      const auto network = value ? platform::net::parse_net(*value) : std::nullopt;
      if (!network || network->family() != platform::net::IpFamily::V4) {
        return malformed("invalid value for `allowed_network`, expected an IPv4 network");
      }
      settings.allowed_network = network;
    } else {
      return malformed("unknown field `" + std::string(key.str()) + "`");
    }
  }
  if (!has_enabled) return malformed("missing field `enabled`");
  return settings;
}

std::expected<storage::Certificate, std::string> parse_certificate(std::string_view text) {
  const auto malformed = [] { return std::unexpected(std::string(CERTIFICATE_MALFORMED)); };
  auto document = platform::toml_text::parse_document(text);
  if (!document || document->size() != 4) return malformed();
  const auto field = [&](std::string_view key) { return (*document)[key].value_exact<std::string>(); };
  const auto address_text = field("address");
  const auto certificate_pem = field("certificate_pem");
  const auto key_pem = field("key_pem");
  const auto fingerprint = field("certificate_sha256");
  if (!address_text || !certificate_pem || !key_pem || !fingerprint) return malformed();
  const auto address = platform::net::parse_ip(*address_text);
  if (!address || !address->is_v4()) return malformed();
  return storage::Certificate{*address, *certificate_pem, *key_pem, *fingerprint};
}

}  // namespace settings_detail

bool Settings::validate() const {
  if (!enabled) return !address && !allowed_network;
  if (!address || !allowed_network) return false;
  const auto& network = *allowed_network;
  if (!settings_detail::is_private(*address) || network.family() != platform::net::IpFamily::V4) return false;
  if (network.prefix() < 1 || network.prefix() > 32 || !network.is_canonical()) return false;
  if (!settings_detail::is_private(network.first()) || !settings_detail::is_private(network.last())) return false;
  return network.contains(*address) && *address != network.first() && *address != network.last();
}

std::string_view to_string(Error error) {
  switch (error) {
    case Error::InvalidSettings:
      return "Choose a private IPv4 address and a private LAN subnet containing that address. Disabled LAN access must "
             "not contain an address or subnet.";
    case Error::Busy: return "Another LAN settings change is in progress. Try again after it finishes.";
    case Error::Stopped: return "The host administration server is stopping. Reopen it before changing LAN access.";
    case Error::StateUnavailable: return "The LAN settings could not be read. Restart the host administration server.";
    case Error::AddressUnavailable:
      return "The LAN address is unavailable or its administration port is already in use. Local administration "
             "remains available.";
    case Error::StorageUnavailable: return "The LAN settings could not be saved. The previous configuration remains in effect.";
    case Error::CertificateUnavailable:
      return "The LAN administration certificate could not be prepared. Local administration remains available.";
    case Error::ListenerUnavailable:
      return "The LAN administration listener stopped. Local administration remains available.";
  }
  return "";
}

unsigned http_status(Error error) {
  switch (error) {
    case Error::InvalidSettings: return 422;
    case Error::Busy: return 409;
    case Error::StateUnavailable: return 500;
    case Error::StorageUnavailable: return 507;
    default: return 503;
  }
}

namespace storage {

std::string encode(const Settings& settings) {
  platform::toml_text::TableWriter table;
  table.boolean("enabled", settings.enabled);
  if (settings.address) table.text("address", platform::net::to_string(*settings.address));
  if (settings.allowed_network) table.text("allowed_network", platform::net::to_string(*settings.allowed_network));
  return platform::toml_text::table_text("", table);
}

std::string encode(const Certificate& certificate) {
  platform::toml_text::TableWriter table;
  table.text("address", platform::net::to_string(certificate.address));
  table.text("certificate_pem", certificate.certificate_pem);
  table.text("key_pem", certificate.key_pem);
  table.text("certificate_sha256", certificate.certificate_sha256);
  return platform::toml_text::table_text("", table);
}

std::expected<Settings, std::string> Store::load() const {
  auto text = settings_detail::read_text(directory_ / SETTINGS_FILE, settings_detail::SETTINGS_CAP);
  if (!text) {
    if (text.error().empty()) return Settings{};
    return std::unexpected(text.error());
  }
  auto settings = settings_detail::parse_settings(*text);
  if (!settings) return std::unexpected(settings.error() + " (" + (directory_ / SETTINGS_FILE).string() + ")");
  if (!settings->validate()) return std::unexpected(std::string(to_string(Error::InvalidSettings)));
  return settings;
}

std::expected<void, std::string> Store::save(const Settings& settings) const {
  if (!settings.validate()) return std::unexpected(std::string(to_string(Error::InvalidSettings)));
  if (auto current = load(); !current) return std::unexpected(current.error());
  const auto text = encode(settings);
  if (auto written = web_admin::storage::write(directory_, directory_ / SETTINGS_FILE, platform::as_bytes(text)); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

std::expected<Certificate, std::string> Store::replace_certificate(const platform::net::IpAddr& address) const {
  auto made = certificate::generate(address);
  if (!made) return std::unexpected(made.error());
  Certificate record{address, std::move(made->certificate_pem), std::move(made->key_pem), std::move(made->certificate_sha256)};
  const auto text = encode(record);
  if (auto written = web_admin::storage::write(directory_, directory_ / CERTIFICATE_FILE, platform::as_bytes(text)); !written) {
    return std::unexpected(written.error().message);
  }
  return record;
}

std::expected<Certificate, std::string> Store::certificate(const platform::net::IpAddr& address) const {
  auto text = settings_detail::read_text(directory_ / CERTIFICATE_FILE, CERTIFICATE_CAP);
  if (!text) {
    if (!text.error().empty()) {
      VLOG_WARN("vantorel_host::web_admin::network", "replacing unreadable LAN administration certificate",
                {"error", text.error()});
    }
    return replace_certificate(address);
  }
  auto saved = settings_detail::parse_certificate(*text);
  if (!saved) {
    VLOG_WARN("vantorel_host::web_admin::network", "replacing unreadable LAN administration certificate",
              {"error", saved.error()});
    return replace_certificate(address);
  }
  if (saved->address != address) return replace_certificate(address);
  return saved;
}

}  // namespace storage

}  // namespace vantorel_host::web_admin::network
