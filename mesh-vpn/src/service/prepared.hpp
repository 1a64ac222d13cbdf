#pragma once
// The state the service start builds and the attached service takes apart: the mesh pool
// with what it delivers, the policy the pumps consult, the gateway's own tunnel addresses and
// the optional parts that run beside the pumps.

#include <functional>
#include <memory>
#include <optional>

#include "home_runtime/runtime.hpp"
#include "mesh/host_reporting/reporter.hpp"
#include "mesh/payloads.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/config.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "service/policy.hpp"
#include "sharing/link.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service {

// The gateway's own addresses in the virtual network: 10.77.0.1 and fd3a:51c8:92b4::1.
struct TunnelAddresses {
  platform::net::IpAddr ipv4;
  platform::net::IpAddr ipv6;
};

// A long-running part the service only starts and waits on (the management host lives in a
// layer above the service, so it reaches the service as its run alone).
using ServiceWorker = std::function<platform::runtime::Task<VpnResult<void>>(platform::runtime::CancellationToken)>;

struct PreparedService {
  config::AppConfig config;
  std::shared_ptr<mesh::MeshPool> mesh_pool;
  mesh::IncomingPayloads incoming;
  std::shared_ptr<const PolicySet> policy;
  TunnelAddresses tunnel;
  std::optional<ServiceWorker> management = std::nullopt;
  std::optional<mesh::host_reporting::HostReporter> host_reporter = std::nullopt;
  std::optional<sharing::link::SharingLink> sharing_link = std::nullopt;
  std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime = nullptr;
};

}  // namespace mesh_vpn::service
