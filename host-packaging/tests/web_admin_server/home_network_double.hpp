#pragma once
// Home network detection and the machine's interface changes, scripted: the test sets the
// connections and what detection finds, and signals interface changes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_settings_double.hpp"
#include "platform/runtime/notify.hpp"
#include "web_admin/handlers/home_network.hpp"

namespace web_admin_server_test {

class ScriptedHomeNetwork final : public vantorel_host::web_admin::home_network::HomeNetwork {
 public:
  explicit ScriptedHomeNetwork(std::shared_ptr<ScriptedHostSettings> settings) : settings_(std::move(settings)) {}

  std::expected<std::vector<vantorel_host::web_admin::home_network::Connection>, std::string> connections() override;
  std::expected<std::shared_ptr<const vantorel_host::web_admin::settings::Prepared>, DetectError> detect(
      std::optional<std::string> interface) override;
  std::expected<std::shared_ptr<const vantorel_host::web_admin::settings::Prepared>, DetectError> refresh() override;
  platform::runtime::Task<std::expected<void, std::string>> next_change() override;

  void set_connections(std::expected<std::vector<vantorel_host::web_admin::home_network::Connection>, std::string> list);
  // The interface automatic detection finds; none: detection fails.
  void set_detected(std::optional<std::string> interface);
  void set_unreadable(bool unreadable);
  // One interface change; with an error, the changes can no longer be followed.
  void change(std::optional<std::string> error = std::nullopt);
  // The interface the last detection was asked for ("" for automatic) and the refreshes so far.
  std::optional<std::string> asked() const;
  int refreshes() const;

 private:
  std::expected<std::shared_ptr<const vantorel_host::web_admin::settings::Prepared>, DetectError> find(
      const std::optional<std::string>& interface);

  std::shared_ptr<ScriptedHostSettings> settings_;
  mutable std::mutex lock_;
  std::expected<std::vector<vantorel_host::web_admin::home_network::Connection>, std::string> connections_;
  std::optional<std::string> detected_ = std::string("en0");
  bool unreadable_ = false;
  std::optional<std::string> asked_;
  int refreshes_ = 0;
  std::optional<std::string> ended_;
  platform::runtime::Notify changes_;
};

}  // namespace web_admin_server_test
