/*
 * Turns a completed account link into a configuration the running host can adopt. next_link waits
 * on the backend controller for the account, prepare builds a configuration from the confirmed
 * one, the binding on disk and the saved settings, and confirm hands the result to the shared
 * ConfirmedHost. prepare works on its own copy, so a refused link never reaches the confirmed
 * host.
 */
#include "host_views/account_linking.hpp"

#include <utility>

#include "host_pairing/files.hpp"

namespace vantorel_host::host_views {

namespace host_account_linking_detail {

namespace rt = platform::runtime;
using web_admin::account_linking::LinkedAccount;
using web_admin::account_linking::PreparedLink;

class ControllerAccountLinking final : public web_admin::account_linking::AccountLinking {
 public:
  ControllerAccountLinking(std::shared_ptr<mesh_vpn::controller::BackendController> controller,
                           std::shared_ptr<ConfirmedHost> confirmed, std::filesystem::path state_directory,
                           std::filesystem::path configuration_directory)
      : controller_(std::move(controller)),
        confirmed_(std::move(confirmed)),
        state_directory_(std::move(state_directory)),
        store_(std::move(configuration_directory)) {}

  rt::Task<std::expected<LinkedAccount, std::string>> next_link() override {
    auto waiting = controller_->wait_vantorel_account_linked();
    const mesh_vpn::config::VantorelHostConfig linked = co_await std::move(waiting);
    co_return LinkedAccount{linked.host_id, linked.display_name};
  }

  std::expected<PreparedLink, std::string> prepare(const LinkedAccount& account) override {
    mesh_vpn::config::AppConfig configuration = confirmed_->configuration();
    // Cleared before the load, so the check below sees only what the load put here; an earlier
    // binding left in place could pass for the new one.
    configuration.vantorel.reset();
    if (auto bound = mesh_vpn::host_pairing::account::load(state_directory_, configuration); !bound) {
      return std::unexpected(mesh_vpn::to_string(bound.error()));
    }
    // Also catches a load that succeeds without giving a binding. Id and name must both match: a
    // binding for host A is refused when the link reports host B.
    if (!configuration.vantorel || configuration.vantorel->host_id != account.host_id ||
        configuration.vantorel->display_name != account.display_name) {
      return std::unexpected(std::string("the saved account binding does not name the linked account"));
    }
    auto saved = store_.load();
    if (!saved) return std::unexpected(saved.error());
    // Having no saved settings is no error; the confirmed ones then stay as they are.
    if (*saved) {
      if (auto laid = overlay(configuration, **saved); !laid) return std::unexpected(laid.error());
    }
    // Validated after the overlay, because the binding and the saved settings have to hold
    // together.
    if (auto valid = configuration.validate(); !valid) return std::unexpected(mesh_vpn::to_string(valid.error()));
    auto name = store_.host_name();
    if (!name) return std::unexpected(name.error());
    // A host name the owner saved wins; the account's display name only fills the gap.
    std::string host_name = *name ? std::move(**name) : account.display_name;
    return PreparedLink{std::make_shared<const PreparedConfiguration>(std::move(configuration)), std::move(host_name)};
  }

  bool confirm(const PreparedLink& link) override {
    // The cast is unchecked, so the link must come from prepare, which stores a
    // PreparedConfiguration.
    confirmed_->confirm_account(static_cast<const PreparedConfiguration&>(*link.configuration).configuration,
                                link.host_name);
    return true;
  }

 private:
  const std::shared_ptr<mesh_vpn::controller::BackendController> controller_;
  const std::shared_ptr<ConfirmedHost> confirmed_;
  const std::filesystem::path state_directory_;
  const web_admin::dns::Store store_;
};

}  // namespace host_account_linking_detail

std::shared_ptr<web_admin::account_linking::AccountLinking> controller_account_linking(
    std::shared_ptr<mesh_vpn::controller::BackendController> controller, std::shared_ptr<ConfirmedHost> confirmed,
    std::filesystem::path state_directory, std::filesystem::path configuration_directory) {
  return std::make_shared<host_account_linking_detail::ControllerAccountLinking>(
      std::move(controller), std::move(confirmed), std::move(state_directory), std::move(configuration_directory));
}

}  // namespace vantorel_host::host_views
