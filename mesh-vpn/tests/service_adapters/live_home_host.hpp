#pragma once
// The Home host of the end-to-end tests: a mesh pool whose control lane a small loop reads,
// handing each Home request to the host's admission with the forwarder registry as its
// packet device; and the client's configuration for it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../home_budget/budget_fixtures.hpp"
#include "../service_home/home_service_rig.hpp"
#include "live_mesh.hpp"
#include "mesh_vpn/control/home.hpp"
#include "platform/runtime/time.hpp"
#include "service/adapters/forwarder_device.hpp"
#include "service/adapters/pool_adapters.hpp"
#include "service/home/admission.hpp"

namespace mesh_vpn::service::adapters::testing {

using userspace_gateway::home_forwarder::HomeGatewayForwarders;

// The host: the mesh pool with its admission state, forwarder registry and the loop that
// runs each Home request it reads. Every outcome is recorded.
struct LiveHost {
  std::shared_ptr<mesh::MeshPool> pool;
  std::shared_ptr<admission::GatewayAdmission> admission;
  rt::CancellationToken cancel;
  userspace_gateway::home_budget::GatewayResourceBudget budget =
      userspace_gateway::home_budget::testing::service_budget(8 * userspace_gateway::home_budget::testing::GIB);
  std::shared_ptr<HomeGatewayForwarders> forwarders = std::make_shared<HomeGatewayForwarders>(1500, budget, cancel);
  // While set, Renew requests are read and left unanswered ("unanswered" is recorded).
  std::atomic<bool> renewals_unanswered = false;
  std::mutex lock;
  std::vector<std::string> outcomes;  // under lock

  // The admission state in use now; a test may swap it between admissions.
  home::HomeAdmissionServices services() {
    std::shared_ptr<admission::GatewayAdmission> current;
    {
      std::lock_guard hold(lock);
      current = admission;
    }
    return {std::make_shared<ForwarderPacketDevice>(forwarders, current),
            current,
            std::make_shared<PoolHomeAdmissionMesh>(pool),
            std::make_shared<home::testing::PassingNetworkCheck>(),
            nullptr};
  }
  std::vector<std::string> recorded() {
    std::lock_guard hold(lock);
    return outcomes;
  }

  rt::Task<void> serve(mesh::IncomingPayloads& payloads) {
    PoolControlLane lane(payloads);
    for (;;) {
      auto receiving = lane.recv();
      std::optional<home::ControlPayload> received = co_await std::move(receiving);
      if (!received) co_return;
      auto decoded = control::home::decode_home_for_host(
          platform::ByteView(received->bytes.data(), received->bytes.size()));
      auto* request = decoded ? std::get_if<mesh_vpn::home::HomeConnectRequest>(&*decoded) : nullptr;
      if (request == nullptr || !received->endpoint) continue;
      if (request->operation == mesh_vpn::home::HomeAdmissionOperation::Renew && renewals_unanswered) {
        std::lock_guard hold(lock);
        outcomes.push_back("unanswered");
        continue;
      }
      auto running = home::process_home_admission(services(), received->sender, std::move(*request),
                                                  *received->endpoint);
      auto ran = co_await std::move(running);
      std::lock_guard hold(lock);
      outcomes.push_back(ran ? "ok" : to_string(ran.error()));
    }
  }
};

inline config::AppConfig client_config(const std::string& host, std::optional<std::string_view> password) {
  config::AppConfig config;
  config.mode = config::VpnMode::Client;
  config.gateway_identity = host;
  config.home_client = mesh_vpn::home::HomeClientProfile{};
  if (password) config.home_access_password = *mesh_vpn::home::HomeAccessPassword::create(std::string(*password));
  return config;
}

inline rt::Task<bool> eventually(std::function<bool()> condition, platform::Duration limit = LIVE_LIMIT) {
  const platform::Instant end = rt::now() + limit;
  for (;;) {
    if (condition()) co_return true;
    if (rt::now() >= end) co_return false;
    co_await rt::sleep(std::chrono::milliseconds(50));
  }
}

}  // namespace mesh_vpn::service::adapters::testing
