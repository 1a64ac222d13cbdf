#include "home_settings_double.hpp"

namespace web_admin_server_test {

platform::runtime::Task<std::expected<void, ScriptedHomeSettings::FileSharingError>>
ScriptedHomeSettings::set_file_sharing(bool enabled) {
  std::lock_guard guard(lock_);
  if (file_sharing_failure_) co_return std::unexpected(*file_sharing_failure_);
  file_sharing_ = enabled;
  co_return std::expected<void, FileSharingError>{};
}

std::expected<vantorel_host::web_admin::home_settings::PasswordAccessState, ScriptedHomeSettings::PasswordAccessError>
ScriptedHomeSettings::password_access() {
  std::lock_guard guard(lock_);
  return vantorel_host::web_admin::home_settings::PasswordAccessState{!password_.empty(), host_address_};
}

platform::runtime::Task<std::expected<void, ScriptedHomeSettings::PasswordAccessError>>
ScriptedHomeSettings::set_access_password(std::optional<platform::SecretString> password) {
  std::lock_guard guard(lock_);
  if (password_failure_) co_return std::unexpected(*password_failure_);
  password_ = password ? std::string(password->expose()) : std::string();
  ++password_changes_;
  co_return std::expected<void, PasswordAccessError>{};
}

void ScriptedHomeSettings::fail_file_sharing(std::optional<FileSharingError> error) {
  std::lock_guard guard(lock_);
  file_sharing_failure_ = error;
}

void ScriptedHomeSettings::fail_password_change(std::optional<PasswordAccessError> error) {
  std::lock_guard guard(lock_);
  password_failure_ = error;
}

void ScriptedHomeSettings::set_host_address(std::optional<std::string> address) {
  std::lock_guard guard(lock_);
  host_address_ = std::move(address);
}

std::optional<bool> ScriptedHomeSettings::file_sharing() const {
  std::lock_guard guard(lock_);
  return file_sharing_;
}

std::string ScriptedHomeSettings::password() const {
  std::lock_guard guard(lock_);
  return password_;
}

int ScriptedHomeSettings::password_changes() const {
  std::lock_guard guard(lock_);
  return password_changes_;
}

}  // namespace web_admin_server_test
