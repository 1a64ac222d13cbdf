#include "daemon/backend_view.hpp"

#include "controller/controller.hpp"
#include "host_pairing/snapshot.hpp"
#include "platform/log.hpp"

namespace vantorel_host::daemon {

namespace backend_view_detail {

web_admin::BackendState state_of(mesh_vpn::telemetry::StatusCode code) {
  using mesh_vpn::telemetry::StatusCode;
  switch (code) {
    case StatusCode::Stopped: return web_admin::BackendState::Stopped;
    case StatusCode::Preparing: return web_admin::BackendState::Preparing;
    case StatusCode::Running: return web_admin::BackendState::Running;
    case StatusCode::Stopping: return web_admin::BackendState::Stopping;
    case StatusCode::Failed: return web_admin::BackendState::Failed;
  }
  return web_admin::BackendState::Failed;
}

}  // namespace backend_view_detail

BackendView::BackendView(std::shared_ptr<mesh_vpn::controller::BackendController> controller,
                         std::shared_ptr<host_views::ConfirmedHost> confirmed,
                         std::shared_ptr<web_admin::devices::Devices> devices)
    : controller_(std::move(controller)), confirmed_(std::move(confirmed)), devices_(std::move(devices)) {}

web_admin::BackendSnapshot BackendView::snapshot() const {
  const auto published = controller_->snapshot();
  return {.state = backend_view_detail::state_of(published.state),
          .message = published.message,
          .state_revision = published.revision,
          .relays = published.connected_relays,
          .bytes_sent = published.bytes_sent,
          .bytes_received = published.bytes_received,
          .file_transfer_frames_refused = published.file_frames_refused};
}

std::expected<web_admin::HostView, unsigned> BackendView::host_view() const {
  // The status has nothing to show of a Home host without its runtime.
  if (!controller_->home()) return std::unexpected(500u);
  const mesh_vpn::config::AppConfig config = confirmed_->configuration();
  web_admin::HostView view;
  view.host_name = confirmed_->host_name();
  if (config.home_host) {
    const auto& policy = *config.home_host;
    view.home_interface = policy.selected_interface.name();
    for (const auto& network : policy.approved_networks)
      view.home_networks.push_back(platform::net::to_string(network));
    view.home_resolver = platform::net::to_string(policy.strict_resolver);
  }
  for (const auto& server : config.dns_servers) view.dns_servers.push_back(platform::net::to_string(server));
  view.host_access = std::string(mesh_vpn::config::to_string(config.host_access));
  view.host_forwarding = std::string(mesh_vpn::config::to_string(
      config.host_forwarding.value_or(mesh_vpn::config::HostForwarding::Userspace)));
  view.account_linked = confirmed_->account_confirmed();
  if (const auto pending = controller_->pending_vantorel_pairing()) {
    view.pending_account_pairing = nlohmann::ordered_json::parse(mesh_vpn::host_pairing::to_json(*pending));
  }
  if (devices_) {
    const auto pairing = devices_->pairing();
    if (!pairing) return std::unexpected(500u);
    view.home_pairing = web_admin::devices::view(*pairing);
    // The listing only peeks at the lease table, so the status never waits for it.
    if (const auto listed = devices_->list()) view.devices = web_admin::devices::device_list(*listed)["devices"];
  }
  if (auto access = controller_->home_password_access()) view.password_access_configured = access->configured;
  view.file_sharing_enabled = controller_->home_file_sharing();
  return view;
}

std::expected<void, unsigned> BackendView::start() {
  if (controller_->is_active()) return std::unexpected(409u);
  if (auto started = controller_->start(confirmed_->configuration()); !started) {
    const std::string text = mesh_vpn::to_string(started.error());
    VLOG_WARN("vantorel_host::daemon", "Vantorel could not start the VPN", {"error", text});
    return std::unexpected(503u);
  }
  return {};
}

void BackendView::stop() {
  controller_->stop();
}

}  // namespace vantorel_host::daemon
