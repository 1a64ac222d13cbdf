#pragma once
// The Home host runtime's file sharing and access password as the administration reaches
// them, scripted: the test sets the outcomes and reads what was asked.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "web_admin/handlers/home_settings.hpp"

namespace web_admin_server_test {

class ScriptedHomeSettings final : public vantorel_host::web_admin::home_settings::HomeSettings {
 public:
  using FileSharingError = vantorel_host::web_admin::home_settings::FileSharingError;
  using PasswordAccessError = vantorel_host::web_admin::home_settings::PasswordAccessError;

  platform::runtime::Task<std::expected<void, FileSharingError>> set_file_sharing(bool enabled) override;
  std::expected<vantorel_host::web_admin::home_settings::PasswordAccessState, PasswordAccessError> password_access()
      override;
  platform::runtime::Task<std::expected<void, PasswordAccessError>> set_access_password(
      std::optional<platform::SecretString> password) override;

  void fail_file_sharing(std::optional<FileSharingError> error);
  void fail_password_change(std::optional<PasswordAccessError> error);
  void set_host_address(std::optional<std::string> address);
  std::optional<bool> file_sharing() const;
  // The password the last change set (empty after a clear) and how many changes ran.
  std::string password() const;
  int password_changes() const;

 private:
  mutable std::mutex lock_;
  std::optional<FileSharingError> file_sharing_failure_;
  std::optional<PasswordAccessError> password_failure_;
  std::optional<bool> file_sharing_;
  std::optional<std::string> host_address_ = std::string("connection-code");
  std::string password_;
  int password_changes_ = 0;
};

}  // namespace web_admin_server_test
