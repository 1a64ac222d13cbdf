#pragma once
// Completed account links as the backend controller reports them, and their application to
// the confirmed host: the saved binding must name exactly the linked account.

#include <filesystem>
#include <memory>

#include "controller/controller.hpp"
#include "host_views/host_settings.hpp"
#include "web_admin/handlers/account_linking.hpp"

namespace vantorel_host::host_views {

// `state_directory` holds the account binding, `configuration_directory` "dns.toml".
std::shared_ptr<web_admin::account_linking::AccountLinking> controller_account_linking(
    std::shared_ptr<mesh_vpn::controller::BackendController> controller, std::shared_ptr<ConfirmedHost> confirmed,
    std::filesystem::path state_directory, std::filesystem::path configuration_directory);

}  // namespace vantorel_host::host_views
