#pragma once
// The device list and the pairing of the administration page over the backend controller's
// Home host runtime. Starting a pairing also opens the device-pairing window at the maker's
// service for the new invitation, and fails the invitation when the window cannot be had.

#include <memory>

#include "controller/controller.hpp"
#include "web_admin/handlers/devices.hpp"

namespace vantorel_host::host_views {

// The log target of a failed device-pairing window.
inline constexpr std::string_view DEVICE_PAIRING_LOG_TARGET = "mesh_vpn::home_runtime::device_pairing";

std::shared_ptr<web_admin::devices::Devices> controller_devices(
    std::shared_ptr<mesh_vpn::controller::BackendController> controller);

}  // namespace vantorel_host::host_views
