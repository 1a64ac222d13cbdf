#pragma once
// The confirmed host configuration's network settings as the settings handlers reach them,
// scripted: a change is refused like the configuration check refuses it (more than four DNS
// servers, one given twice), and the test reads what was saved and confirmed.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web_admin/handlers/settings.hpp"

namespace web_admin_server_test {

class ScriptedHostSettings final : public vantorel_host::web_admin::settings::HostSettings {
 public:
  struct Values {
    std::vector<platform::net::IpAddr> dns_servers;
    vantorel_host::web_admin::settings::HostAccess host_access = vantorel_host::web_admin::settings::HostAccess::LanOnly;
    std::string host_name = "Vantorel Home";
    std::string home_interface;  // stands for the whole Home policy
    friend bool operator==(const Values&, const Values&) = default;
  };

  std::expected<std::shared_ptr<const vantorel_host::web_admin::settings::Prepared>, PrepareError> prepare(
      const vantorel_host::web_admin::settings::Change& change) override;
  std::optional<bool> unchanged(const vantorel_host::web_admin::settings::Prepared& prepared,
                                const std::optional<std::string>& host_name) override;
  std::expected<void, std::string> save(const vantorel_host::web_admin::settings::Prepared& prepared,
                                        const std::optional<std::string>& host_name) override;
  bool confirm(std::shared_ptr<const vantorel_host::web_admin::settings::Prepared> prepared,
               const std::optional<std::string>& host_name) override;

  // The confirmed configuration with a Home policy on `home_interface`.
  std::shared_ptr<const vantorel_host::web_admin::settings::Prepared> with_home(std::string home_interface);
  Values confirmed() const;
  int saves() const;
  void fail_save(bool fail);
  void fail_confirm(bool fail);

 private:
  mutable std::mutex lock_;
  Values confirmed_;
  int saves_ = 0;
  bool fail_save_ = false;
  bool fail_confirm_ = false;
};

}  // namespace web_admin_server_test
