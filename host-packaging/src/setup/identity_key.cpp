#include "setup/identity_key.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "device_registry/files.hpp"
#include "host_pairing/files.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::setup {

namespace identity_key_detail {

namespace fs = std::filesystem;
using relay_lib::crypto::SigningKey;

constexpr std::string_view TARGET = "vantorel_host::setup";

Error vpn_error(const mesh_vpn::VpnError& error) { return Error(mesh_vpn::to_string(error)); }

// Something is at the path, or it cannot be told: only a plain "not found" counts as absent.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// What the host made with its key, as a person would name it.
struct Record {
  fs::path path;
  std::string_view what;
};

std::vector<Record> records_in(const fs::path& state_directory) {
  std::vector<Record> found;
  const Record candidates[] = {
      {state_directory / mesh_vpn::device_registry::REGISTRATIONS_FILE_NAME, "paired devices"},
      {state_directory / mesh_vpn::host_pairing::ACCOUNT_FILE_NAME, "an account link"},
  };
  for (const auto& record : candidates) {
    if (present(record.path)) found.push_back(record);
  }
  return found;
}

Error missing_key(const fs::path& configured, const std::optional<fs::path>& beside,
                  const std::vector<Record>& records) {
  std::string text = "Vantorel found no identity key at " + configured.string();
  if (beside) text += " nor beside its configuration at " + beside->string();
  std::string held;
  std::string paths;
  for (const auto& record : records) {
    if (!held.empty()) {
      held += " and ";
      paths += " and ";
    }
    held += std::string(record.what) + " (" + record.path.string() + ")";
    paths += record.path.string();
  }
  text += ", yet this host has " + held +
          " that know it by its key, and a new key would cut them off. Put the host's key file back at " +
          (beside ? *beside : configured).string() + ", or remove " + paths + " to start over as a new host";
  return Error(std::move(text));
}

// The device registry names the identity it was made for; a key of another identity (a key
// replaced or overwritten) would leave every paired device out.
Result<void> check_registry(const fs::path& state_directory, const fs::path& key_path, const SigningKey& key) {
  const fs::path registry = state_directory / mesh_vpn::device_registry::REGISTRATIONS_FILE_NAME;
  auto stored = mesh_vpn::device_registry::read_registry(registry);
  if (!stored) return std::unexpected(vpn_error(stored.error()));
  if (!*stored) return {};
  const std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  if ((*stored)->host_identity == identity) return {};
  return std::unexpected(Error("the identity key " + key_path.string() + " is not the key of this host's paired devices (" +
                               registry.string() + "). Put this host's own key file back at " + key_path.string() +
                               ", or remove " + registry.string() + " to pair the devices again"));
}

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
  const fs::path state_directory = configuration_directory / web_admin::storage::ADMINISTRATION_DIRECTORY;
  const fs::path configured = config.identity_path;
  if (auto checked = reject_symlink(configured, "host identity key"); !checked) return checked;
  auto key = IdentityStore::load_if_present(configured);
  if (!key) return std::unexpected(vpn_error(key.error()));
  const auto beside = beside_configuration(configuration_directory, configured);
  if (!*key && beside) {
    if (auto checked = reject_symlink(*beside, "host identity key"); !checked) return checked;
    key = IdentityStore::load_if_present(*beside);
    if (!key) return std::unexpected(vpn_error(key.error()));
    if (*key) {
      VLOG_WARN(TARGET, "Vantorel uses the identity key beside its configuration, as none is at its configured path",
                {"configured", configured.string()}, {"key", beside->string()});
      config.identity_path = *beside;
    }
  }
  if (!*key) {
    const auto records = records_in(state_directory);
    if (!records.empty()) return std::unexpected(missing_key(configured, beside, records));
    auto made = IdentityStore::load_or_generate(configured);
    if (!made) return std::unexpected(vpn_error(made.error()));
    return {};
  }
  return check_registry(state_directory, config.identity_path, **key);
}

}  // namespace vantorel_host::setup
