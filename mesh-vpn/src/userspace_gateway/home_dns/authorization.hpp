#pragma once
// What Home DNS uses of a device's Home authorization: the one-time liveness check and the
// live wait, which runs an operation only while the authorization stays live and fails
// closed when it lapses. The Home authorization handle provides both; Home DNS depends on
// nothing else of it.

#include "mesh_vpn/error.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

class DnsAuthorization {
 public:
  virtual ~DnsAuthorization() = default;

  // Success while the authorization may carry traffic; else HomeReadmissionRequired or the
  // mesh pool's validation error.
  virtual VpnResult<void> ensure_live() const = 0;

  // Runs `operation` to its end while the authorization stays live. The operation is made
  // once and keeps its progress across renewals; when the authorization is cancelled, its
  // endpoint retired, or its live deadline passes without a renewal, the wait ends with
  // HomeReadmissionRequired and the operation is dropped. At each wake-up those checks come
  // before the operation is polled.
  virtual platform::runtime::Task<VpnResult<void>> wait_live(
      platform::runtime::Task<VpnResult<void>> operation) const = 0;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns
