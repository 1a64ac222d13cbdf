#pragma once
// The confirmed host configuration the administration serves (the configuration with the
// saved account binding and the saved "dns.toml" laid over it, and the host name), and the
// host settings of the administration page over it.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mesh_vpn/config.hpp"
#include "web_admin/handlers/dns_file.hpp"
#include "web_admin/handlers/settings.hpp"

namespace vantorel_host::host_views {

inline constexpr std::string_view DEFAULT_HOST_NAME = "Vantorel Home";

// The configuration, host name and account state the host runs with, under one lock. Shared
// by the administration's views and the program's backend.
class ConfirmedHost {
 public:
  ConfirmedHost(mesh_vpn::config::AppConfig configuration, std::string host_name, bool account_confirmed)
      : configuration_(std::move(configuration)),
        host_name_(std::move(host_name)),
        account_confirmed_(account_confirmed) {}

  mesh_vpn::config::AppConfig configuration() const;
  std::string host_name() const;
  bool account_confirmed() const;
  // A new configuration, and host name when given.
  void replace(mesh_vpn::config::AppConfig configuration, const std::optional<std::string>& host_name);
  // A configuration with a newly linked account: its name becomes the host name.
  void confirm_account(mesh_vpn::config::AppConfig configuration, std::string host_name);

 private:
  mutable std::mutex lock_;
  mesh_vpn::config::AppConfig configuration_;
  std::string host_name_;
  bool account_confirmed_;
};

// The saved "dns.toml" laid over a configuration: the DNS servers, the access choice when
// saved and the Home policy when saved. The policy's errors name their key.
std::expected<void, std::string> overlay(mesh_vpn::config::AppConfig& configuration, const web_admin::dns::Settings& saved);
// The whole saved "dns.toml" laid over a configuration: `overlay`, then the saved host name
// as the Home policy's and the account's display name. The caller checks the result.
std::expected<void, std::string> lay_saved(mesh_vpn::config::AppConfig& configuration,
                                           const web_admin::dns::Settings& saved);
// The settings "dns.toml" keeps of a configuration, with the host name.
web_admin::dns::Settings saved_settings(const mesh_vpn::config::AppConfig& configuration,
                                        std::optional<std::string> host_name);

// Blocking. The host as it starts: `configuration` itself, with the host name saved in
// "dns.toml" of `configuration_directory`, else the account's display name, else the Home
// policy's, else "Vantorel Home"; the account is confirmed when the saved binding in
// `state_directory` names the configuration's account. The saved files must be readable.
std::expected<std::shared_ptr<ConfirmedHost>, std::string> load_confirmed_host(
    const mesh_vpn::config::AppConfig& configuration, const std::filesystem::path& state_directory,
    const std::filesystem::path& configuration_directory);

// A complete configuration for the settings handlers.
struct PreparedConfiguration final : web_admin::settings::Prepared {
  explicit PreparedConfiguration(mesh_vpn::config::AppConfig value) : configuration(std::move(value)) {}
  mesh_vpn::config::AppConfig configuration;
};

std::shared_ptr<web_admin::settings::HostSettings> confirmed_host_settings(
    std::shared_ptr<ConfirmedHost> confirmed, std::filesystem::path configuration_directory);

}  // namespace vantorel_host::host_views
