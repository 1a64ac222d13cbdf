#pragma once
// The registry of Home forwarders: every admitted Home lease gets a user-space TCP/IP stack of
// its own, which terminates the device's flows, with four tasks around it (see stack.hpp).
// The Home admission prepares a lease's forwarder before it answers the device and commits it
// afterwards; the inbound pump writes each validated Home packet into its lease's stack; the
// gateway device reads what every lease stack emits from one shared egress queue; retirement
// and shut-down stop forwarders. Packets of a retired, replaced or cancelled forwarder never
// leave the registry.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "admission/leases.hpp"
#include "home_authorization/authorization.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home/ids.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_budget.hpp"
#include "userspace_gateway/host_descriptors.hpp"

namespace mesh_vpn::home_setup {
class SharedHomeInventory;
}

namespace mesh_vpn::userspace_gateway::home_forwarder {

inline constexpr std::size_t LEASE_EGRESS_QUEUE = 512;
// The packets of one lease on their way to the outbound queue or waiting in it: half the
// queue's slots, so that one lease's download never overflows the queue on its own.
inline constexpr std::size_t LEASE_OUTSTANDING_PACKETS = 256;

// One packet from a lease stack towards its device. Its permit of the lease's allowance
// (LEASE_OUTSTANDING_PACKETS) travels with it and is given back when the outbound queue
// selects or drops it.
struct LeaseEgress {
  std::vector<std::uint8_t> packet;
  home_authorization::HomeAuthorizationHandle authorization;
  platform::runtime::SemaphorePermit credit{};
};

// What prepare hands the admission and commit takes back.
struct PreparedLeaseForwarder {
  home_authorization::HomeAuthorizationHandle authorization;
  home::HomeSessionId session_id;
};

// What a lease's forwarder is built from: the lease, and beside it what the lease table's
// entry does not keep (the lease's effective resolver arrangement and admitted policy, and the
// host's Home policy, whose selected interface scopes the lease's mDNS).
struct ForwarderLease {
  admission::ClientLeaseHandle lease;
  std::optional<home::EffectiveHomeDns> dns = std::nullopt;
  std::optional<home::HomeAdmittedPolicy> policy = std::nullopt;
  std::optional<home::HostHomePolicy> host_policy = std::nullopt;
};

// One lease's running forwarder. Dropping the last reference cancels its token and aborts its
// supervisor when that is still held.
struct LeaseForwarder {
  LeaseForwarder(admission::ClientLeaseHandle lease, home_authorization::HomeAuthorizationHandle authorization,
                 platform::runtime::CancellationToken cancel,
                 std::shared_ptr<const home_budget::StackResourceLease> resources,
                 netstack_brastack::stack::StackSink sink)
      : lease(std::move(lease)),
        authorization(std::move(authorization)),
        cancel(std::move(cancel)),
        resources(std::move(resources)),
        sink(std::move(sink)) {}
  LeaseForwarder(const LeaseForwarder&) = delete;
  LeaseForwarder& operator=(const LeaseForwarder&) = delete;
  ~LeaseForwarder();

  admission::ClientLeaseHandle lease;
  home_authorization::HomeAuthorizationHandle authorization;
  platform::runtime::CancellationToken cancel;
  std::shared_ptr<const home_budget::StackResourceLease> resources;
  // The stack's packet sink, one packet at a time under `ingress`.
  platform::runtime::Semaphore ingress{1};
  netstack_brastack::stack::StackSink sink;
  std::mutex task_lock;
  std::optional<platform::runtime::JoinHandle<void>> task;
};

class HomeGatewayForwarders {
 public:
  // `inventory` is where lease mDNS scopes look their interface up; null: the process's.
  // `descriptors`: the gate of the devices' host descriptors; none: the process's.
  HomeGatewayForwarders(std::uint16_t mtu, home_budget::GatewayResourceBudget budget,
                        platform::runtime::CancellationToken cancel,
                        home_setup::SharedHomeInventory* inventory = nullptr,
                        std::optional<host_descriptors::DescriptorGate> descriptors = std::nullopt);
  HomeGatewayForwarders(const HomeGatewayForwarders&) = delete;
  HomeGatewayForwarders& operator=(const HomeGatewayForwarders&) = delete;

  // Builds, starts and registers the lease's forwarder. The registry must outlive the task.
  platform::runtime::Task<VpnResult<PreparedLeaseForwarder>> prepare(ForwarderLease lease);
  // Whether the prepared forwarder is still registered, unchanged and running.
  VpnResult<void> commit(const PreparedLeaseForwarder& prepared);
  // Writes one device packet into its lease's stack, while the authorization stays live.
  platform::runtime::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle authorization,
                                                std::vector<std::uint8_t> packet);
  // The next packet of a current forwarder towards its device.
  platform::runtime::Task<VpnResult<LeaseEgress>> receive();
  // Removes and stops the lease's forwarder; drains the authorization whether or not one was
  // registered.
  platform::runtime::Task<VpnResult<void>> retire(admission::ClientLeaseHandle lease);
  // Stops every forwarder; the first join failure.
  platform::runtime::Task<VpnResult<void>> shutdown();

  // State "Home forwarder state is unavailable".
  static VpnError forwarder_state_unavailable();

  std::uint16_t mtu() const noexcept { return mtu_; }
  std::size_t size() const;

 private:
  using EgressChannel = std::pair<platform::runtime::mpsc::Sender<LeaseEgress>, platform::runtime::mpsc::Receiver<LeaseEgress>>;
  HomeGatewayForwarders(std::uint16_t mtu, home_budget::GatewayResourceBudget budget,
                        platform::runtime::CancellationToken cancel,
                        home_setup::SharedHomeInventory* inventory, EgressChannel channel,
                        host_descriptors::DescriptorGate descriptors);
  std::shared_ptr<LeaseForwarder> find(const home::HomeSessionId& session_id) const;

  home_budget::GatewayResourceBudget budget_;
  platform::runtime::mpsc::Sender<LeaseEgress> egress_;
  platform::runtime::CancellationToken cancel_;
  mutable std::mutex lock_;
  std::map<home::HomeSessionId, std::shared_ptr<LeaseForwarder>> forwarders_;
  platform::runtime::Semaphore egress_receiver_lock_{1};
  platform::runtime::mpsc::Receiver<LeaseEgress> egress_receiver_;
  std::uint16_t mtu_;
  home_setup::SharedHomeInventory* inventory_;
  host_descriptors::DescriptorGate descriptors_;  // the devices' share of the host's descriptors
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
