#include "home_network_double.hpp"

namespace web_admin_server_test {

std::expected<std::vector<vantorel_host::web_admin::home_network::Connection>, std::string>
ScriptedHomeNetwork::connections() {
  std::lock_guard guard(lock_);
  return connections_;
}

std::expected<std::shared_ptr<const vantorel_host::web_admin::settings::Prepared>, ScriptedHomeNetwork::DetectError>
ScriptedHomeNetwork::find(const std::optional<std::string>& interface) {
  std::unique_lock guard(lock_);
  if (unreadable_) return std::unexpected(DetectError{true, ""});
  const auto found = interface ? (*interface == "en0" || *interface == "en1" ? interface : std::nullopt) : detected_;
  guard.unlock();
  if (!found) return std::unexpected(DetectError{false, "Home network setup failed: no usable home network connection"});
  return settings_->with_home(*found);
}

std::expected<std::shared_ptr<const vantorel_host::web_admin::settings::Prepared>, ScriptedHomeNetwork::DetectError>
ScriptedHomeNetwork::detect(std::optional<std::string> interface) {
  {
    std::lock_guard guard(lock_);
    asked_ = interface.value_or("");
  }
  return find(interface);
}

std::expected<std::shared_ptr<const vantorel_host::web_admin::settings::Prepared>, ScriptedHomeNetwork::DetectError>
ScriptedHomeNetwork::refresh() {
  {
    std::lock_guard guard(lock_);
    ++refreshes_;
  }
  return find(std::nullopt);
}

platform::runtime::Task<std::expected<void, std::string>> ScriptedHomeNetwork::next_change() {
  platform::runtime::Notified changed = changes_.notified();
  co_await changed;
  std::lock_guard guard(lock_);
  if (ended_) co_return std::unexpected(*ended_);
  co_return std::expected<void, std::string>{};
}

void ScriptedHomeNetwork::set_connections(
    std::expected<std::vector<vantorel_host::web_admin::home_network::Connection>, std::string> list) {
  std::lock_guard guard(lock_);
  connections_ = std::move(list);
}

void ScriptedHomeNetwork::set_detected(std::optional<std::string> interface) {
  std::lock_guard guard(lock_);
  detected_ = std::move(interface);
}

void ScriptedHomeNetwork::set_unreadable(bool unreadable) {
  std::lock_guard guard(lock_);
  unreadable_ = unreadable;
}

void ScriptedHomeNetwork::change(std::optional<std::string> error) {
  {
    std::lock_guard guard(lock_);
    ended_ = std::move(error);
  }
  changes_.notify_one();
}

std::optional<std::string> ScriptedHomeNetwork::asked() const {
  std::lock_guard guard(lock_);
  return asked_;
}

int ScriptedHomeNetwork::refreshes() const {
  std::lock_guard guard(lock_);
  return refreshes_;
}

}  // namespace web_admin_server_test
