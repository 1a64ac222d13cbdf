#pragma once
// The administration server's view of the VPN backend: the backend controller behind it and
// the host configuration it was started with.

#include <memory>

#include "mesh_vpn/config.hpp"
#include "web_admin/administration.hpp"

namespace mesh_vpn::controller {
class BackendController;
}

namespace vantorel_host::daemon {

class BackendView final : public web_admin::Backend {
 public:
  BackendView(std::shared_ptr<mesh_vpn::controller::BackendController> controller,
              mesh_vpn::config::AppConfig config);

  web_admin::BackendSnapshot snapshot() const override;
  std::expected<web_admin::HostView, unsigned> host_view() const override;
  std::expected<void, unsigned> start() override;
  void stop() override;

 private:
  std::shared_ptr<mesh_vpn::controller::BackendController> controller_;
  const mesh_vpn::config::AppConfig config_;
};

}  // namespace vantorel_host::daemon
