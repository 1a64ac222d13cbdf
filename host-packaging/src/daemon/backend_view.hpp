#pragma once
// The administration server's view of the VPN backend: the backend controller behind it and
// the confirmed host whose configuration it starts, so saved settings and account links reach
// the next start, and the device view whose registered devices and pairing state the status
// shows.

#include <memory>

#include "host_views/host_settings.hpp"
#include "web_admin/handlers/devices.hpp"
#include "web_admin/administration.hpp"

namespace mesh_vpn::controller {
class BackendController;
}

namespace vantorel_host::daemon {

class BackendView final : public web_admin::Backend {
 public:
  BackendView(std::shared_ptr<mesh_vpn::controller::BackendController> controller,
              std::shared_ptr<host_views::ConfirmedHost> confirmed,
              std::shared_ptr<web_admin::devices::Devices> devices = nullptr);

  web_admin::BackendSnapshot snapshot() const override;
  std::expected<web_admin::HostView, unsigned> host_view() const override;
  std::expected<void, unsigned> start() override;
  void stop() override;

 private:
  std::shared_ptr<mesh_vpn::controller::BackendController> controller_;
  const std::shared_ptr<host_views::ConfirmedHost> confirmed_;
  const std::shared_ptr<web_admin::devices::Devices> devices_;
};

}  // namespace vantorel_host::daemon
