// The configuration file's text in both directions.

#include <array>

#include "mesh_vpn/config.hpp"
#include "mesh_vpn/home/policy_toml.hpp"
#include "platform/toml_text/reader.hpp"
#include "platform/toml_text/writer.hpp"
#include "platform/utf8.hpp"
#include "relay_lib/vpn_management/management_config_toml.hpp"
#include "toml/values.hpp"

namespace mesh_vpn::config {

namespace {

using platform::toml_text::error_at;
using platform::toml_text::FieldReader;
using platform::toml_text::invalid_type;
using platform::toml_text::ReadResult;

// These are the keys read_config lets through, so a new setting has to be added here as well as to
// the chain of readers there and to encode().
constexpr std::array<std::string_view, 16> CONFIG_KEYS = {
    "management",        "mode",      "host_forwarding",   "dns_servers", "host_access", "identity_path",
    "interface_name",    "mtu",       "gateway_identity",  "routes",      "whitelist_enabled", "whitelist",
    "password_required", "home_client", "home_host",       "vantorel",
};
constexpr std::array<std::string_view, 2> REGISTRATION_KEYS = {"host_id", "display_name"};

// The words of these three readers must stay the same as those to_string gives for each mode, or a
// file written by encode() could not be read back.
const auto read_mode = toml_text::word_reader<VpnMode>("enum VpnMode", {"client", "gateway"});
const auto read_host_access = toml_text::word_reader<HostAccessMode>("enum HostAccessMode", {"lan_only", "internet"});
const auto read_forwarding = toml_text::word_reader<HostForwarding>("enum HostForwarding", {"userspace", "kernel"});

// Tells two failures apart: a node that is not a string is a type error, while a string that does
// not parse as a UUID is a value error that quotes the text.
ReadResult<platform::uuid::Uuid> read_host_id(const toml::node& node, const std::string& path) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::unexpected(invalid_type(node, path, "a UUID string"));
  auto parsed = platform::uuid::parse(text->get());
  if (!parsed) {
    return std::unexpected(error_at(
        node, path,
        "invalid value: string " + platform::toml_text::toml_string(text->get()) + ", expected a UUID"));
  }
  return *parsed;
}

ReadResult<VantorelHostConfig> read_registration(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct VantorelHostConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  VantorelHostConfig registration;
  fields->deny_unknown(REGISTRATION_KEYS)
      .required("host_id", registration.host_id, read_host_id)
      .required("display_name", registration.display_name, platform::toml_text::read_text);
  // The chained calls above are not checked one by one; a missing, unknown or malformed field
  // comes out as the error of finish().
  return std::move(*fields).finish(std::move(registration));
}

ReadResult<std::filesystem::path> read_path(const toml::node& node, const std::string& path) {
  auto text = platform::toml_text::read_text(node, path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only the text is read; whether the path exists or is absolute is not tested here.
  return std::filesystem::path(std::move(*text));
}

ReadResult<AppConfig> read_config(const toml::table& document) {
  AppConfig config;
  // A file without the key reads false; the load rule below may still turn the list on.
  config.whitelist_enabled = false;
  // Each key is tied to its member and the reader for its type. Only mode, identity_path,
  // interface_name, mtu and routes are required, so encode() has to write those five in every
  // file.
  FieldReader fields = FieldReader::root(document);
  fields.deny_unknown(CONFIG_KEYS)
      .optional("management", config.management, relay_lib::vpn_management::read_management_config)
      .required("mode", config.mode, read_mode)
      .optional("host_forwarding", config.host_forwarding, read_forwarding)
      .optional("dns_servers", config.dns_servers, toml_text::read_ip_addr_list)
      .optional("host_access", config.host_access, read_host_access)
      .required("identity_path", config.identity_path, read_path)
      .required("interface_name", config.interface_name, platform::toml_text::read_text)
      .required("mtu", config.mtu, platform::toml_text::read_u16)
      .optional("gateway_identity", config.gateway_identity, platform::toml_text::read_text)
      .required("routes", config.routes, toml_text::read_ip_net_list)
      .optional("whitelist_enabled", config.whitelist_enabled, platform::toml_text::read_bool)
      .optional("whitelist", config.whitelist, platform::toml_text::read_text_list)
      .optional("password_required", config.password_required, platform::toml_text::read_bool)
      .optional("home_client", config.home_client, home::read_client_profile)
      .optional("home_host", config.home_host, home::read_host_policy)
      .optional("vantorel", config.vantorel, read_registration);
  return std::move(fields).finish(std::move(config));
}

std::vector<std::string> texts_of(const auto& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& value : values) out.push_back(platform::net::to_string(value));
  return out;
}

// Every text the file would hold must be UTF-8, as TOML requires.
bool encodable(const AppConfig& config) {
  // On POSIX systems native() gives the raw bytes of the path, which need not be UTF-8, so a
  // usable path can still be impossible to save.
  bool valid = platform::is_valid_utf8(config.identity_path.native()) && platform::is_valid_utf8(config.interface_name);
  if (config.gateway_identity) valid = valid && platform::is_valid_utf8(*config.gateway_identity);
  for (const std::string& entry : config.whitelist) valid = valid && platform::is_valid_utf8(entry);
  if (config.vantorel) valid = valid && platform::is_valid_utf8(config.vantorel->display_name);
  if (config.home_host) valid = valid && platform::is_valid_utf8(config.home_host->display_name);
  return valid;
}

}  // namespace

// The three to_string functions test one enumerator and give the other word for everything else,
// so a third enumerator would be written under the wrong name until they are extended.
std::string_view to_string(VpnMode mode) { return mode == VpnMode::Client ? "client" : "gateway"; }
std::string_view to_string(HostAccessMode mode) { return mode == HostAccessMode::LanOnly ? "lan_only" : "internet"; }
std::string_view to_string(HostForwarding forwarding) {
  return forwarding == HostForwarding::Userspace ? "userspace" : "kernel";
}

// Gives either the whole file text or an error, never part of a file. Plain keys are collected in
// `top` and the tables follow it, because in TOML a key that comes after a table header belongs to
// that table.
VpnResult<std::string> encode(const AppConfig& config) {
  if (!encodable(config)) return std::unexpected(VpnError::config("cannot encode configuration: text is not UTF-8"));
  platform::toml_text::TableWriter top;
  top.text("mode", to_string(config.mode));
  if (config.host_forwarding) top.text("host_forwarding", to_string(*config.host_forwarding));
  // An empty list is left out, which the reader allows since dns_servers is optional. The routes
  // below are written even when empty, because their key is required.
  if (!config.dns_servers.empty()) top.text_array("dns_servers", texts_of(config.dns_servers));
  top.text("host_access", to_string(config.host_access))
      .text("identity_path", config.identity_path.native())
      .text("interface_name", config.interface_name)
      .integer("mtu", config.mtu);
  if (config.gateway_identity) top.text("gateway_identity", *config.gateway_identity);
  top.text_array("routes", texts_of(config.routes))
      .boolean("whitelist_enabled", config.whitelist_enabled)
      .text_array("whitelist", config.whitelist);
  if (config.password_required) top.boolean("password_required", true);

  // The empty name stands for the root of the document, so this part has to come first in the
  // output.
  std::string out = platform::toml_text::table_text("", top);
  if (config.management) out += "\n" + relay_lib::vpn_management::write_management_config(*config.management);
  if (config.home_client) out += "\n" + home::write_client_profile(*config.home_client);
  if (config.home_host) out += "\n" + home::write_host_policy(*config.home_host);
  // The counterpart of read_registration: both of its fields are required there, so both are
  // written whenever the table is.
  if (config.vantorel) {
    platform::toml_text::TableWriter registration;
    registration.text("host_id", platform::uuid::to_string(config.vantorel->host_id))
        .text("display_name", config.vantorel->display_name);
    out += "\n" + platform::toml_text::table_text("vantorel", registration);
  }
  return out;
}

// Works in a fixed order: parse the TOML, read the fields, settle whitelist_enabled, then
// validate, so that validation sees the value that will be in force. For example,
// whitelist_enabled = false with password_required = false loads as true, while with
// password_required = true it stays false. The path serves only the error messages; nothing is
// read from disk here.
VpnResult<AppConfig> decode(std::string_view text, const std::filesystem::path& path) {
  // Syntax errors and field errors share this wording, so both name the file.
  const auto parse_error = [&](const platform::toml_text::ReadError& error) {
    return VpnError::config("cannot parse " + path.string() + ": " + platform::toml_text::to_string(error));
  };
  auto document = platform::toml_text::parse_document(text);
  if (!document) return std::unexpected(parse_error(document.error()));
  auto config = read_config(*document);
  if (!config) return std::unexpected(parse_error(config.error()));
  // Only a file that asks for the legacy password may turn the allowed-device list off.
  if (!config->password_required) config->whitelist_enabled = true;
  // These errors are passed on as they are, without the "cannot parse" prefix, since the text
  // itself was read successfully.
  if (auto valid = config->validate_stored(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*config);
}

// Builds on encode(), which writes neither `password` nor `home_access_password`; the lines added
// here reveal only that one is set. A field added to encode() will show up here too, so a secret
// must not be added there without masking it here.
std::string debug_string(const AppConfig& config) {
  // A configuration that cannot be encoded still gives a printable text instead of an error.
  std::string out = encode(config).value_or("# not encodable\n");
  if (!config.password.empty()) out += "# password: [redacted]\n";
  if (config.home_access_password) out += "# home_access_password: [redacted]\n";
  return out;
}

}  // namespace mesh_vpn::config
