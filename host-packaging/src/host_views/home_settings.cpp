/*
 * Passes the page's file sharing switch and access password to the backend controller and sorts
 * the outcomes into the page's error types. Both setters wait for an answer with two layers: the
 * outer one is empty when the controller has no result to give, the inner one tells whether the
 * change itself worked. password_access reads the current state without waiting.
 */
#include "host_views/home_settings.hpp"

#include <string>
#include <utility>

namespace vantorel_host::host_views {

namespace host_home_settings_detail {

namespace rt = platform::runtime;
using mesh_vpn::home_runtime::HomePasswordAccessError;
using web_admin::home_settings::FileSharingError;
using web_admin::home_settings::PasswordAccessError;

// The runtime's own failures before anything was written: its lock or its worker.
constexpr std::string_view SHARING_NOT_SAVED[] = {"Home file sharing lock closed", "Home file sharing worker failed"};

PasswordAccessError password_error(HomePasswordAccessError error) {
  switch (error) {
    case HomePasswordAccessError::InvalidPassword: return PasswordAccessError::InvalidPassword;
    case HomePasswordAccessError::Storage: return PasswordAccessError::Storage;
    // Shares the return below with values outside the enumeration.
    case HomePasswordAccessError::Internal: break;
  }
  return PasswordAccessError::Internal;
}

class ControllerHomeSettings final : public web_admin::home_settings::HomeSettings {
 public:
  explicit ControllerHomeSettings(std::shared_ptr<mesh_vpn::controller::BackendController> controller)
      : controller_(std::move(controller)) {}

  rt::Task<std::expected<void, FileSharingError>> set_file_sharing(bool enabled) override {
    auto setting = controller_->set_home_file_sharing(enabled);
    const auto set = co_await std::move(setting);
    if (!set) co_return std::unexpected(FileSharingError::NotReady);
    if (!*set) {
      const std::string text = mesh_vpn::to_string(set->error());
      // The text is searched, not compared as a whole, so added context does no harm: "sharing:
      // Home file sharing lock closed" still gives NotReady. An error with neither text counts as
      // a storage failure, so these strings must stay in step with the runtime's messages.
      for (const auto not_saved : SHARING_NOT_SAVED) {
        if (text.find(not_saved) != std::string::npos) co_return std::unexpected(FileSharingError::NotReady);
      }
      co_return std::unexpected(FileSharingError::Storage);
    }
    co_return std::expected<void, FileSharingError>{};
  }

  std::expected<web_admin::home_settings::PasswordAccessState, PasswordAccessError> password_access() override {
    auto state = controller_->home_password_access();
    if (!state) return std::unexpected(PasswordAccessError::Internal);
    return web_admin::home_settings::PasswordAccessState{state->configured, std::move(state->host_address)};
  }

  rt::Task<std::expected<void, PasswordAccessError>> set_access_password(
      std::optional<platform::SecretString> password) override {
    // Stays empty when no password was given, and that is passed on as it is, without the password
    // check.
    std::optional<mesh_vpn::home::HomeAccessPassword> engine_password;
    if (password) {
      auto made = mesh_vpn::home::HomeAccessPassword::create(password->expose());
      // Released once `create` has read it and before the wait below, so this secret does not stay
      // in the coroutine while the change is carried out.
      password.reset();
      if (!made) co_return std::unexpected(PasswordAccessError::InvalidPassword);
      engine_password = std::move(*made);
    }
    auto setting = controller_->set_home_access_password(std::move(engine_password));
    const auto set = co_await std::move(setting);
    if (!set) co_return std::unexpected(PasswordAccessError::Internal);
    // Only the inner layer names a reason, so only it is translated; a missing answer above is
    // simply Internal.
    if (!*set) co_return std::unexpected(password_error(set->error()));
    co_return std::expected<void, PasswordAccessError>{};
  }

 private:
  const std::shared_ptr<mesh_vpn::controller::BackendController> controller_;
};

}  // namespace host_home_settings_detail

std::shared_ptr<web_admin::home_settings::HomeSettings> controller_home_settings(
    std::shared_ptr<mesh_vpn::controller::BackendController> controller) {
  return std::make_shared<host_home_settings_detail::ControllerHomeSettings>(std::move(controller));
}

}  // namespace vantorel_host::host_views
