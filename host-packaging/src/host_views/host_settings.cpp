/*
 * Holds the configuration the host runs with behind a mutex and converts between it and the
 * settings kept in "dns.toml". A settings change passes through four steps: prepare edits and
 * validates a copy, unchanged compares that copy with the confirmed state, save writes it to disk,
 * and confirm swaps it into memory. At start, load_confirmed_host lays the saved files over a
 * scratch copy to judge the account, then shares the caller's own configuration. The lock covers
 * single calls on ConfirmedHost, so keeping the steps in order is up to the caller.
 */
#include "host_views/host_settings.hpp"

#include <sstream>
#include <utility>

#include "host_pairing/files.hpp"
#include "mesh_vpn/home/policy_toml.hpp"
#include "platform/toml_text/reader.hpp"

namespace vantorel_host::host_views {

namespace host_settings_detail {

using mesh_vpn::config::AppConfig;
using mesh_vpn::config::HostAccessMode;
using web_admin::settings::HostAccess;

// The policy writer, the lookup of the written table and the reader in overlay all take this key,
// so the three stay in agreement.
constexpr std::string_view POLICY_KEY = "home_network";

// Every value other than LanOnly maps to Internet, here and in access_choice, so a value added to
// either enum needs its own case in both.
HostAccessMode access_mode(HostAccess access) {
  return access == HostAccess::LanOnly ? HostAccessMode::LanOnly : HostAccessMode::Internet;
}

HostAccess access_choice(HostAccessMode mode) {
  return mode == HostAccessMode::LanOnly ? HostAccess::LanOnly : HostAccess::Internet;
}

// The Home policy in the table form "dns.toml" keeps under [home_network].
toml::table policy_table(const mesh_vpn::home::HostHomePolicy& policy) {
  // The writer yields text, so it is parsed back and the table under the key is copied out. Text
  // that does not parse, or lacks that table, gives an empty table.
  const auto parsed = platform::toml_text::parse_document(mesh_vpn::home::write_host_policy(policy, POLICY_KEY));
  if (!parsed) return {};
  const auto* table = parsed->get_as<toml::table>(POLICY_KEY);
  return table ? *table : toml::table{};
}

// The static casts below require that each Prepared handed back came from prepare; another subtype
// would be undefined behaviour.
class ConfirmedHostSettings final : public web_admin::settings::HostSettings {
 public:
  ConfirmedHostSettings(std::shared_ptr<ConfirmedHost> confirmed, std::filesystem::path configuration_directory)
      : confirmed_(std::move(confirmed)), store_(std::move(configuration_directory)) {}

  // Fields the change leaves out keep their confirmed values: a change with only DNS servers
  // carries the current access mode along. Nothing shared is touched before confirm.
  std::expected<std::shared_ptr<const web_admin::settings::Prepared>, PrepareError> prepare(
      const web_admin::settings::Change& change) override {
    AppConfig configuration = confirmed_->configuration();
    if (change.dns_servers) configuration.dns_servers = *change.dns_servers;
    if (change.host_access) configuration.host_access = access_mode(*change.host_access);
    // With neither a Home policy nor an account, the configuration has no place for the name. That
    // is why unchanged, save and confirm take it as a separate argument.
    if (change.host_name) {
      if (!web_admin::settings::valid_host_name(*change.host_name)) return std::unexpected(PrepareError::Refused);
      // The name is also the Home policy's and the account's display name.
      if (configuration.home_host) configuration.home_host->display_name = *change.host_name;
      if (configuration.vantorel) configuration.vantorel->display_name = *change.host_name;
    }
    // Checked on the merged result, so values that are acceptable one by one can still be refused
    // together.
    if (!configuration.validate()) return std::unexpected(PrepareError::Refused);
    return std::make_shared<const PreparedConfiguration>(std::move(configuration));
  }

  std::optional<bool> unchanged(const web_admin::settings::Prepared& prepared,
                                const std::optional<std::string>& host_name) override {
    const auto& next = static_cast<const PreparedConfiguration&>(prepared).configuration;
    const AppConfig current = confirmed_->configuration();
    if (next.dns_servers != current.dns_servers || next.host_access != current.host_access ||
        next.home_host != current.home_host) {
      return false;
    }
    // No name means no name change. The account's display name is left out of the comparison
    // above, so a new name is noticed here even when there is no Home policy.
    return !host_name || *host_name == confirmed_->host_name();
  }

  std::expected<void, std::string> save(const web_admin::settings::Prepared& prepared,
                                        const std::optional<std::string>& host_name) override {
    const auto& next = static_cast<const PreparedConfiguration&>(prepared).configuration;
    std::optional<std::string> name = host_name;
    if (!name) {
      // A saved name survives every other change.
      auto saved = store_.host_name();
      if (!saved) return std::unexpected(saved.error());
      // Can still be empty: if no name was saved before, the file stays without one instead of
      // recording the name in memory, which may be a fallback.
      name = std::move(*saved);
    }
    return store_.write(saved_settings(next, std::move(name)));
  }

  // Touches memory only. Calling it before a save that then fails would leave the running state
  // ahead of the file.
  bool confirm(std::shared_ptr<const web_admin::settings::Prepared> prepared,
               const std::optional<std::string>& host_name) override {
    confirmed_->replace(static_cast<const PreparedConfiguration&>(*prepared).configuration, host_name);
    return true;
  }

 private:
  const std::shared_ptr<ConfirmedHost> confirmed_;
  const web_admin::dns::Store store_;
};

}  // namespace host_settings_detail

// The copy is made under the lock, so the caller can read it freely while another thread replaces
// the original.
mesh_vpn::config::AppConfig ConfirmedHost::configuration() const {
  std::lock_guard guard(lock_);
  return configuration_;
}

std::string ConfirmedHost::host_name() const {
  std::lock_guard guard(lock_);
  return host_name_;
}

bool ConfirmedHost::account_confirmed() const {
  std::lock_guard guard(lock_);
  return account_confirmed_;
}

// Leaves account_confirmed_ as it was; a missing name keeps the current one.
void ConfirmedHost::replace(mesh_vpn::config::AppConfig configuration, const std::optional<std::string>& host_name) {
  std::lock_guard guard(lock_);
  configuration_ = std::move(configuration);
  if (host_name) host_name_ = *host_name;
}

// All three fields change under one hold of the lock. Nothing in this class sets the flag back to
// false.
void ConfirmedHost::confirm_account(mesh_vpn::config::AppConfig configuration, std::string host_name) {
  std::lock_guard guard(lock_);
  configuration_ = std::move(configuration);
  host_name_ = std::move(host_name);
  account_confirmed_ = true;
}

std::expected<void, std::string> overlay(mesh_vpn::config::AppConfig& configuration,
                                         const web_admin::dns::Settings& saved) {
  std::optional<mesh_vpn::home::HostHomePolicy> policy = configuration.home_host;
  if (saved.home_network) {
    // The policy is read before the first assignment to the configuration, so a malformed one
    // leaves the configuration as it was.
    auto read = mesh_vpn::home::read_host_policy(*saved.home_network, std::string(host_settings_detail::POLICY_KEY));
    if (!read) return std::unexpected(std::string(web_admin::dns::MALFORMED) + ": " + platform::toml_text::to_string(read.error()));
    policy = std::move(*read);
  }
  configuration.dns_servers = saved.dns_servers;
  if (saved.host_access) configuration.host_access = host_settings_detail::access_mode(*saved.host_access);
  configuration.home_host = std::move(policy);
  return {};
}

std::expected<void, std::string> lay_saved(mesh_vpn::config::AppConfig& configuration,
                                           const web_admin::dns::Settings& saved) {
  if (auto overlaid = overlay(configuration, saved); !overlaid) return overlaid;
  // Must follow overlay, which can replace the whole Home policy; a name set earlier would be lost
  // to the display name inside the saved policy.
  if (saved.host_name) {
    if (configuration.home_host) configuration.home_host->display_name = *saved.host_name;
    if (configuration.vantorel) configuration.vantorel->display_name = *saved.host_name;
  }
  return {};
}

web_admin::dns::Settings saved_settings(const mesh_vpn::config::AppConfig& configuration,
                                        std::optional<std::string> host_name) {
  web_admin::dns::Settings settings;
  settings.dns_servers = configuration.dns_servers;
  settings.host_access = host_settings_detail::access_choice(configuration.host_access);
  settings.host_name = std::move(host_name);
  // Without a policy the field stays empty, and overlay then keeps whatever policy the
  // configuration already has.
  if (configuration.home_host) settings.home_network = host_settings_detail::policy_table(*configuration.home_host);
  return settings;
}

std::expected<std::shared_ptr<ConfirmedHost>, std::string> load_confirmed_host(
    const mesh_vpn::config::AppConfig& configuration, const std::filesystem::path& state_directory,
    const std::filesystem::path& configuration_directory) {
  // A copy with the saved account and settings decides whether the account is confirmed and
  // proves the saved files readable.
  mesh_vpn::config::AppConfig saved = configuration;
  // Cleared so that an account found below can only come from the saved binding; otherwise the
  // given account would be compared with itself.
  saved.vantorel.reset();
  if (auto bound = mesh_vpn::host_pairing::account::load(state_directory, saved); !bound) {
    return std::unexpected(mesh_vpn::to_string(bound.error()));
  }
  const web_admin::dns::Store store(configuration_directory);
  auto settings = store.load();
  if (!settings) return std::unexpected(settings.error());
  // Having no saved settings is no error; the scratch copy then keeps the given ones.
  if (*settings) {
    if (auto laid = lay_saved(saved, **settings); !laid) return std::unexpected(laid.error());
  }
  // Both the id and the display name must match, and the saved host name has already been laid
  // over the copy. With "Attic" saved and "Home" in the given configuration, the same id still
  // yields false.
  const bool confirmed = saved.vantorel && configuration.vantorel && saved.vantorel->host_id == configuration.vantorel->host_id &&
                         saved.vantorel->display_name == configuration.vantorel->display_name;
  auto name = store.host_name();
  if (!name) return std::unexpected(name.error());
  std::string host_name(DEFAULT_HOST_NAME);
  if (*name) {
    host_name = **name;
  } else if (configuration.vantorel) {
    host_name = configuration.vantorel->display_name;
  } else if (configuration.home_host) {
    host_name = configuration.home_host->display_name;
  }
  // The given configuration is passed on, not the scratch copy, so saved settings take effect only
  // if the caller has laid them over it already.
  return std::make_shared<ConfirmedHost>(configuration, std::move(host_name), confirmed);
}

std::shared_ptr<web_admin::settings::HostSettings> confirmed_host_settings(std::shared_ptr<ConfirmedHost> confirmed,
                                                                           std::filesystem::path configuration_directory) {
  return std::make_shared<host_settings_detail::ConfirmedHostSettings>(std::move(confirmed),
                                                                       std::move(configuration_directory));
}

}  // namespace vantorel_host::host_views
