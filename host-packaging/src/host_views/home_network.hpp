#pragma once
// The Home network of the administration page over this machine's interfaces: the usable
// connections, the Home policy detected again or refreshed on the confirmed configuration,
// and the interface changes.

#include <memory>

#include "host_views/host_settings.hpp"
#include "web_admin/handlers/home_network.hpp"

namespace vantorel_host::host_views {

std::shared_ptr<web_admin::home_network::HomeNetwork> system_home_network(std::shared_ptr<ConfirmedHost> confirmed);

// Blocking; once before the host starts. Looks at this machine's connections again: a Home
// policy that comes out different is saved to "dns.toml" of `configuration_directory` with
// the saved host name, and only then replaces the configuration's. On an error the
// configuration stays as it was.
std::expected<void, std::string> refresh_saved_home_network(mesh_vpn::config::AppConfig& configuration,
                                                            const std::filesystem::path& configuration_directory);

}  // namespace vantorel_host::host_views
