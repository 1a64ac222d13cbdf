#include "setup/identity_key.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "host_identity/host_key.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::setup {

namespace identity_key_detail {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "vantorel_host::setup";

Error vpn_error(const mesh_vpn::VpnError& error) { return Error(mesh_vpn::to_string(error)); }

// The configured key's folder differs from the configuration's: a key of the same name beside
// the configuration is where a moved or restored home folder has it.
std::optional<fs::path> beside_configuration(const fs::path& configuration_directory, const fs::path& configured) {
  if (!configured.is_absolute() || !configured.has_filename()) return std::nullopt;
  std::error_code error;
  const fs::path directory = fs::absolute(configuration_directory, error).lexically_normal();
  if (error || configured.parent_path().lexically_normal() == directory) return std::nullopt;
  return directory / configured.filename();
}

}  // namespace identity_key_detail

Result<void> establish_identity(const std::filesystem::path& configuration_directory,
                                mesh_vpn::config::AppConfig& config) {
  using namespace identity_key_detail;
  using mesh_vpn::identity::IdentityStore;
  const fs::path configured = config.identity_path;
  mesh_vpn::host_identity::KeyLookup lookup{
      .key = configured,
      .state_directory = configuration_directory / web_admin::storage::ADMINISTRATION_DIRECTORY,
  };
  if (auto checked = reject_symlink(configured, "host identity key"); !checked) return checked;
  auto key = IdentityStore::load_if_present(configured);
  if (!key) return std::unexpected(vpn_error(key.error()));
  if (!*key) {
    if (const auto beside = beside_configuration(configuration_directory, configured)) {
      if (auto checked = reject_symlink(*beside, "host identity key"); !checked) return checked;
      auto found = IdentityStore::load_if_present(*beside);
      if (!found) return std::unexpected(vpn_error(found.error()));
      if (*found) {
        VLOG_WARN(TARGET, "Vantorel uses the identity key beside its configuration, as none is at its configured path",
                  {"configured", configured.string()}, {"key", beside->string()});
        lookup.key = *beside;
      } else {
        lookup.also_looked_at = *beside;
      }
    }
  }
  auto loaded = mesh_vpn::host_identity::load_host_key(lookup);
  if (!loaded) return std::unexpected(Error(loaded.error().text()));
  config.identity_path = lookup.key;
  return {};
}

}  // namespace vantorel_host::setup
