#pragma once
// The administration's five views of the host, built over the backend controller and the
// confirmed host.

#include <filesystem>
#include <memory>

#include "controller/controller.hpp"
#include "host_views/host_settings.hpp"
#include "web_admin/administration.hpp"

namespace vantorel_host::host_views {

struct HostViews {
  std::shared_ptr<web_admin::devices::Devices> devices;
  std::shared_ptr<web_admin::home_settings::HomeSettings> home_settings;
  std::shared_ptr<web_admin::settings::HostSettings> host_settings;
  std::shared_ptr<web_admin::home_network::HomeNetwork> home_network;
  std::shared_ptr<web_admin::account_linking::AccountLinking> account_linking;
};

// `state_directory` holds the account binding (the administration directory),
// `configuration_directory` "dns.toml".
HostViews build(std::shared_ptr<mesh_vpn::controller::BackendController> controller,
                std::shared_ptr<ConfirmedHost> confirmed, const std::filesystem::path& state_directory,
                const std::filesystem::path& configuration_directory);

// The views into the administration's inputs.
void install(const HostViews& views, web_admin::AdministrationInputs& inputs);

}  // namespace vantorel_host::host_views
