#include "host_settings_double.hpp"

#include <algorithm>

namespace web_admin_server_test {

namespace host_settings_double {

struct PreparedValues final : vantorel_host::web_admin::settings::Prepared {
  explicit PreparedValues(ScriptedHostSettings::Values v) : values(std::move(v)) {}
  ScriptedHostSettings::Values values;
};

const ScriptedHostSettings::Values& values_of(const vantorel_host::web_admin::settings::Prepared& prepared) {
  return static_cast<const PreparedValues&>(prepared).values;
}

}  // namespace host_settings_double

std::expected<std::shared_ptr<const vantorel_host::web_admin::settings::Prepared>, ScriptedHostSettings::PrepareError>
ScriptedHostSettings::prepare(const vantorel_host::web_admin::settings::Change& change) {
  std::lock_guard guard(lock_);
  auto values = confirmed_;
  if (change.dns_servers) values.dns_servers = *change.dns_servers;
  if (change.host_access) values.host_access = *change.host_access;
  if (change.host_name) values.host_name = *change.host_name;
  auto sorted = values.dns_servers;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() > 4 || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return std::unexpected(PrepareError::Refused);
  }
  return std::make_shared<host_settings_double::PreparedValues>(std::move(values));
}

std::optional<bool> ScriptedHostSettings::unchanged(const vantorel_host::web_admin::settings::Prepared& prepared,
                                                    const std::optional<std::string>&) {
  std::lock_guard guard(lock_);
  return host_settings_double::values_of(prepared) == confirmed_;
}

std::expected<void, std::string> ScriptedHostSettings::save(const vantorel_host::web_admin::settings::Prepared&,
                                                            const std::optional<std::string>&) {
  std::lock_guard guard(lock_);
  if (fail_save_) return std::unexpected(std::string("administration files must be private regular files"));
  ++saves_;
  return {};
}

bool ScriptedHostSettings::confirm(std::shared_ptr<const vantorel_host::web_admin::settings::Prepared> prepared,
                                   const std::optional<std::string>&) {
  std::lock_guard guard(lock_);
  if (fail_confirm_) return false;
  confirmed_ = host_settings_double::values_of(*prepared);
  return true;
}

std::shared_ptr<const vantorel_host::web_admin::settings::Prepared> ScriptedHostSettings::with_home(
    std::string home_interface) {
  std::lock_guard guard(lock_);
  auto values = confirmed_;
  values.home_interface = std::move(home_interface);
  return std::make_shared<host_settings_double::PreparedValues>(std::move(values));
}

ScriptedHostSettings::Values ScriptedHostSettings::confirmed() const {
  std::lock_guard guard(lock_);
  return confirmed_;
}

int ScriptedHostSettings::saves() const {
  std::lock_guard guard(lock_);
  return saves_;
}

void ScriptedHostSettings::fail_save(bool fail) {
  std::lock_guard guard(lock_);
  fail_save_ = fail;
}

void ScriptedHostSettings::fail_confirm(bool fail) {
  std::lock_guard guard(lock_);
  fail_confirm_ = fail;
}

}  // namespace web_admin_server_test
