#include "relay_lib/vpn_management/management_config_toml.hpp"

#include <array>

#include "platform/toml_text/writer.hpp"

namespace relay_lib::vpn_management {

namespace {

using config::FieldReader;
using config::ReadResult;

constexpr std::array<std::string_view, 2> CONFIG_KEYS = {"host_identity", "administrators"};
constexpr std::array<std::string_view, 2> ADMINISTRATOR_KEYS = {"signing_identity", "transport_identity"};

ReadResult<VpnManagementAdministrator> read_administrator(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct VpnManagementAdministrator");
  if (!fields) return std::unexpected(std::move(fields.error()));
  VpnManagementAdministrator administrator;
  fields->deny_unknown(ADMINISTRATOR_KEYS)
      .required("signing_identity", administrator.signing_identity, config::read_text)
      .required("transport_identity", administrator.transport_identity, config::read_text);
  return std::move(*fields).finish(std::move(administrator));
}

ReadResult<std::vector<VpnManagementAdministrator>> read_administrators(const toml::node& node,
                                                                        const std::string& path) {
  return config::read_table_array<VpnManagementAdministrator>(node, path, read_administrator);
}

}  // namespace

ReadResult<VpnHostManagementConfig> read_management_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct VpnHostManagementConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  VpnHostManagementConfig config;
  fields->deny_unknown(CONFIG_KEYS)
      .required("host_identity", config.host_identity, config::read_text)
      .required("administrators", config.administrators, read_administrators);
  return std::move(*fields).finish(std::move(config));
}

std::string write_management_config(const VpnHostManagementConfig& config, std::string_view path) {
  std::string out = "[" + std::string(path) + "]\n";
  out += "host_identity = " + platform::toml_text::toml_string(config.host_identity) + "\n";
  // An empty list still has to be written, or reading the section back would fail.
  if (config.administrators.empty()) out += "administrators = []\n";
  for (const VpnManagementAdministrator& administrator : config.administrators) {
    out += "\n[[" + std::string(path) + ".administrators]]\n";
    out += "signing_identity = " + platform::toml_text::toml_string(administrator.signing_identity) + "\n";
    out +=
        "transport_identity = " + platform::toml_text::toml_string(administrator.transport_identity) + "\n";
  }
  return out;
}

}  // namespace relay_lib::vpn_management
