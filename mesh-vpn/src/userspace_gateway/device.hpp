#pragma once
// The packet device under the VPN service on the gateway side. Packets a device sends to the
// shared gateway enter one user-space stack (mDNS questions go to the bridge instead), whose
// tasks forward TCP, UDP, DNS and mDNS from the host; packets of a Home session go to their
// lease's own forwarder stack. What both paths emit towards devices comes out of
// receive_packet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "admission/gateway_admission.hpp"
#include "mesh_vpn/error.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/dns/servers.hpp"
#include "userspace_gateway/ipv6_egress.hpp"
#include "userspace_gateway/mdns/bridge.hpp"
#include "userspace_gateway/tcp_egress.hpp"

namespace mesh_vpn::userspace_gateway {

inline constexpr std::size_t GATEWAY_PACKET_QUEUE = 512;
inline constexpr std::size_t GATEWAY_UDP_QUEUE = 512;
inline constexpr std::size_t GATEWAY_TCP_QUEUE_MAX = 512;

// What the device uses of the registry of per-lease Home forwarder stacks.
class HomeForwarderPaths {
 public:
  // One packet of a lease stack towards its device.
  struct Egress {
    std::vector<std::uint8_t> packet;
    home_authorization::HomeAuthorizationHandle authorization;
    platform::runtime::SemaphorePermit credit{};  // the lease stack's share (see LeaseEgress)
  };
  virtual ~HomeForwarderPaths() = default;
  // Writes a device's packet into the stack of the authorization's current forwarder.
  virtual platform::runtime::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle authorization,
                                                        std::vector<std::uint8_t> packet) = 0;
  // The next packet any lease stack emits.
  virtual platform::runtime::Task<VpnResult<Egress>> receive() = 0;
};

// The shared stack's settings for a TCP ceiling.
struct GatewayStackSettings {
  std::size_t packet_queue = GATEWAY_PACKET_QUEUE;
  std::size_t udp_queue = GATEWAY_UDP_QUEUE;
  std::size_t tcp_queue = 0;         // min(ceiling, 512)
  std::size_t tcp_ceiling = 0;
  std::size_t tcp_socket_limit = 0;  // the ceiling and its headroom
  std::uint16_t mtu = 1500;
};
GatewayStackSettings gateway_stack_settings(std::uint16_t mtu, std::size_t tcp_ceiling) noexcept;
// UDP and TCP on, ICMP off, 32 KiB initial buffers, windows of 393,216 and 819,200 bytes.
netstack_brastack::stack::StackBuilder gateway_stack_builder(const GatewayStackSettings& settings);

struct GatewayDeviceOptions {
  std::uint16_t mtu = 1500;
  TcpCapacity capacity;
  dns::ServerList dns_servers;
  std::shared_ptr<admission::GatewayAdmission> admission;
  std::shared_ptr<HomeForwarderPaths> home_forwarders;
  platform::runtime::CancellationToken cancellation;
  // The host's probe and resolver unless a test gives its own.
  Ipv6EgressProbe ipv6_probe = nullptr;
  mdns::HostLookup local_lookup = mdns::system_host_lookup;
};

class UserSpaceGatewayDevice {
 public:
  // A packet towards a device: of the shared gateway, or of a Home lease with its
  // authorization.
  struct DevicePacket {
    std::vector<std::uint8_t> packet;
    std::optional<home_authorization::HomeAuthorizationHandle> authorization;
    platform::runtime::SemaphorePermit credit{};  // held until the outbound queue selects or drops the packet
  };

  // Builds the shared stack and starts its tasks (inside a runtime). The builder is the
  // gateway's own unless a test gives another.
  static VpnResult<std::shared_ptr<UserSpaceGatewayDevice>> start(GatewayDeviceOptions options);
  static VpnResult<std::shared_ptr<UserSpaceGatewayDevice>> start(GatewayDeviceOptions options,
                                                                  netstack_brastack::stack::StackBuilder builder);

  // A packet for the shared gateway, already parsed and authorised by the pump.
  platform::runtime::Task<VpnResult<void>> send(std::vector<std::uint8_t> packet);
  // The next packet of the shared gateway.
  platform::runtime::Task<VpnResult<std::vector<std::uint8_t>>> next_packet();
  // A packet of a Home session into its lease's stack; never the shared stack.
  platform::runtime::Task<VpnResult<void>> send_home(home_authorization::HomeAuthorizationHandle authorization,
                                                     std::vector<std::uint8_t> packet);
  // A Home packet the service validated, into the shared gateway while the authorization
  // stays live.
  platform::runtime::Task<VpnResult<void>> send_validated_home(home_authorization::HomeAuthorizationHandle authorization,
                                                               std::vector<std::uint8_t> packet);
  // The next packet of either path.
  platform::runtime::Task<VpnResult<DevicePacket>> receive_packet();

  const std::shared_ptr<const std::atomic<bool>>& ipv6_egress() const noexcept { return ipv6_egress_; }
  // The Home paths the device was started with (the service reaches their registry).
  const std::shared_ptr<HomeForwarderPaths>& home_forwarders() const noexcept { return home_forwarders_; }

 private:
  UserSpaceGatewayDevice(netstack_brastack::stack::StackSink ingress, netstack_brastack::stack::StackStream egress,
                         platform::runtime::mpsc::Sender<mdns::Packet> mdns_queries,
                         platform::runtime::mpsc::Receiver<mdns::Packet> mdns_answers,
                         std::shared_ptr<HomeForwarderPaths> home_forwarders,
                         std::shared_ptr<const std::atomic<bool>> ipv6_egress,
                         platform::runtime::CancellationToken cancellation);

  platform::runtime::mpsc::Sender<mdns::Packet> mdns_queries_;
  std::shared_ptr<HomeForwarderPaths> home_forwarders_;
  // Asynchronous locks, one permit each: one writer into the sink, one reader of the egress.
  platform::runtime::Semaphore ingress_lock_{1};
  netstack_brastack::stack::StackSink ingress_;
  platform::runtime::Semaphore egress_lock_{1};
  netstack_brastack::stack::StackStream stack_egress_;
  std::optional<platform::runtime::mpsc::Receiver<mdns::Packet>> mdns_answers_;  // gone once closed
  bool prefer_answers_ = false;  // which queued packet goes first; changed under the egress lock
  std::shared_ptr<const std::atomic<bool>> ipv6_egress_;
  platform::runtime::CancellationToken cancellation_;
};

}  // namespace mesh_vpn::userspace_gateway
