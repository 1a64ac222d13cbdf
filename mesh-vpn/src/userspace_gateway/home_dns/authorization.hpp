#pragma once
// What Home DNS and Home mDNS use of a device's Home authorization: the one-time liveness
// check, the live wait, which runs an operation only while the authorization stays live and
// fails closed when it lapses, and the lease's Home mDNS scope. The Home authorization
// handle provides them; Home DNS depends on nothing else of it.

#include <memory>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {
class HomeMdnsScope;
}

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

  // The lease's Home mDNS scope, stored once when the admission was granted; null when none
  // was stored.
  virtual std::shared_ptr<const home_mdns::HomeMdnsScope> mdns_scope() const = 0;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns
