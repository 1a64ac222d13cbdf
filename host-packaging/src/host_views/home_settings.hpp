#pragma once
// File sharing and the access password of the administration page over the backend
// controller's Home host runtime.

#include <memory>

#include "controller/controller.hpp"
#include "web_admin/handlers/home_settings.hpp"

namespace vantorel_host::host_views {

std::shared_ptr<web_admin::home_settings::HomeSettings> controller_home_settings(
    std::shared_ptr<mesh_vpn::controller::BackendController> controller);

}  // namespace vantorel_host::host_views
