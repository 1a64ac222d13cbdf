/*
 * Creates the administration's views from one shared controller and one shared confirmed host,
 * then hands them to the administration's inputs. Because the views share the same ConfirmedHost,
 * a configuration confirmed through one is what the others read from it.
 */
#include "host_views/host_views.hpp"

#include "host_views/account_linking.hpp"
#include "host_views/devices.hpp"
#include "host_views/home_network.hpp"
#include "host_views/home_settings.hpp"

namespace vantorel_host::host_views {

HostViews build(std::shared_ptr<mesh_vpn::controller::BackendController> controller,
                std::shared_ptr<ConfirmedHost> confirmed, const std::filesystem::path& state_directory,
                const std::filesystem::path& configuration_directory) {
  HostViews views;
  views.devices = controller_devices(controller);
  views.home_settings = controller_home_settings(controller);
  views.host_settings = confirmed_host_settings(confirmed, configuration_directory);
  views.home_network = system_home_network(confirmed);
  // Comes last because it moves both pointers away; a view built after it would receive null.
  views.account_linking =
      controller_account_linking(std::move(controller), std::move(confirmed), state_directory, configuration_directory);
  return views;
}

// Copies the shared pointers, so the caller's views stay usable and share ownership with the
// inputs.
void install(const HostViews& views, web_admin::AdministrationInputs& inputs) {
  inputs.devices = views.devices;
  inputs.home_settings = views.home_settings;
  inputs.host_settings = views.host_settings;
  inputs.home_network = views.home_network;
  inputs.account_linking = views.account_linking;
}

}  // namespace vantorel_host::host_views
