#include "web_admin/administration.hpp"

namespace vantorel_host::web_admin {

Administration::Administration(AdministrationInputs inputs, platform::Instant created)
    : backend(std::move(inputs.backend)),
      devices(std::move(inputs.devices)),
      home_settings(std::move(inputs.home_settings)),
      host_settings(std::move(inputs.host_settings)),
      home_network(std::move(inputs.home_network)),
      account_linking(std::move(inputs.account_linking)),
      authentication(inputs.settings, created),
      changes(std::move(inputs.changes)),
      directory(std::move(inputs.directory)),
      identity(std::move(inputs.identity)),
      network(inputs.port, inputs.lan, inputs.localhost),
      claim(std::move(inputs.claim)),
      limits(inputs.limits) {}

platform::runtime::Task<std::expected<void, unsigned>> await_backend(std::shared_ptr<Administration> administration,
                                                                     bool running) {
  for (;;) {
    // Registered before the state is read, so a change in between still wakes us.
    platform::runtime::Notified changed = administration->changes.notified();
    changed.enable();
    const auto state = administration->backend->snapshot().state;
    if (running) {
      if (state == BackendState::Running) co_return std::expected<void, unsigned>{};
      if (state == BackendState::Failed) co_return std::unexpected(503u);
    } else if (state == BackendState::Stopped || state == BackendState::Failed) {
      co_return std::expected<void, unsigned>{};
    }
    co_await changed;
  }
}

}  // namespace vantorel_host::web_admin
