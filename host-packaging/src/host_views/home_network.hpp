#pragma once
// The Home network of the administration page over this machine's interfaces: the usable
// connections, the Home policy detected again or refreshed on the confirmed configuration,
// and the interface changes.

#include <memory>

#include "host_views/host_settings.hpp"
#include "web_admin/handlers/home_network.hpp"

namespace vantorel_host::host_views {

std::shared_ptr<web_admin::home_network::HomeNetwork> system_home_network(std::shared_ptr<ConfirmedHost> confirmed);

}  // namespace vantorel_host::host_views
