#pragma once
// What Home DNS and Home mDNS use of a device's Home authorization: the one-time liveness
// check, the live wait, which runs an operation only while the authorization stays live and
// fails closed when it lapses, the lease's Home mDNS scope and the observation of the
// device's queries. The Home authorization handle provides them; Home DNS depends on
// nothing else of it.

#include <cstdint>
#include <memory>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/dns_observation.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {
class HomeMdnsScope;
}

namespace mesh_vpn::userspace_gateway::home_dns {

enum class DnsQueryTransport : std::uint8_t { Udp = 0, Tcp = 1 };

// One begun observation of a device's query; destroyed unfinished, it records nothing.
class DnsQueryObservation {
 public:
  virtual ~DnsQueryObservation() = default;
  // Records the query's outcome as the authorization's latest DNS observation when it is
  // newer than the one recorded; Protocol "Home DNS observation is inconsistent" for a
  // result that contradicts itself, or the liveness and counter errors.
  virtual VpnResult<void> finish(const home::HomeDnsObservedResult& result) = 0;
};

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

  // Takes the authorization's next query ordinal for one query over `transport` (it must be
  // live); State "Home DNS observation is not applicable" or "... counter is exhausted", or
  // the liveness error.
  virtual VpnResult<std::unique_ptr<DnsQueryObservation>> begin_dns_observation(DnsQueryTransport transport) const = 0;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns
