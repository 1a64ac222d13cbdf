#pragma once
// What the service start tests share: a gateway configuration whose key lives in a temporary
// folder, its admission, a host that never asks the machine (fixed memory, no IPv6 egress),
// and a record of every status the run publishes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "admission/gateway_admission.hpp"
#include "mesh_vpn/config.hpp"
#include "platform/clock.hpp"
#include "service/run/gateway_device.hpp"
#include "telemetry/telemetry.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::service::run::run_testing {

inline constexpr std::uint64_t TEST_MEMORY_BYTES = 8ULL << 30;

inline GatewayHost fixed_host(std::uint64_t memory_bytes = TEST_MEMORY_BYTES) {
  GatewayHost host;
  host.memory = [memory_bytes] { return userspace_gateway::PhysicalMemory{.total_bytes = memory_bytes}; };
  host.ipv6_probe = +[] { return false; };
  return host;
}

inline std::shared_ptr<admission::GatewayAdmission> admission_for(const config::AppConfig& config) {
  return admission::GatewayAdmission::assemble(config, true, nullptr,
                                               admission::HomePasswordAccess::disabled());
}

// Every (state, text) the telemetry publishes, in order, each change once.
class StatusLog {
 public:
  explicit StatusLog(const std::shared_ptr<telemetry::Telemetry>& telemetry)
      : telemetry_(telemetry), revision_(telemetry->snapshot().revision) {
    std::weak_ptr<telemetry::Telemetry> weak = telemetry;
    telemetry->set_notifier([this, weak] {
      const auto shared = weak.lock();
      if (!shared) return;
      const auto snapshot = shared->snapshot();
      std::lock_guard guard(lock_);
      // Counter changes notify too; only a new revision is a published status.
      if (snapshot.revision == revision_) return;
      revision_ = snapshot.revision;
      entries_.push_back(std::to_string(static_cast<int>(snapshot.state)) + " " + snapshot.message);
    });
  }
  StatusLog(const StatusLog&) = delete;
  StatusLog& operator=(const StatusLog&) = delete;
  ~StatusLog() {
    if (const auto shared = telemetry_.lock()) shared->set_notifier(nullptr);
  }
  std::vector<std::string> entries() {
    std::lock_guard guard(lock_);
    return entries_;
  }

 private:
  std::weak_ptr<telemetry::Telemetry> telemetry_;
  std::mutex lock_;
  std::uint64_t revision_ = 0;
  std::vector<std::string> entries_;
};

struct GatewayRig {
  test_support::TemporaryFolder folder{"service-run-"};
  config::AppConfig config = admission::fixtures::gateway_config();
  std::shared_ptr<telemetry::Telemetry> telemetry = telemetry::Telemetry::create(platform::system_clock());
  StatusLog statuses{telemetry};

  GatewayRig() { config.identity_path = folder.path() / "keys" / "mesh-vpn.key"; }
};

}  // namespace mesh_vpn::service::run::run_testing
