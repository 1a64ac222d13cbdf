#pragma once
// The outbound pump: takes every packet the gateway sends towards devices, decides with the
// local tunnel policy which identity it goes to, and offers it to the outbound queue. A
// malformed or refused packet is one drop (with at most one warning a second); only the
// device's receive error or cancellation ends the pump.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "home_authorization/authorization.hpp"
#include "mesh_vpn/error.hpp"
#include "packet/ip_packet.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "service/sender/queue.hpp"
#include "telemetry/telemetry.hpp"
#include "userspace_gateway/device.hpp"

namespace mesh_vpn::service::sender {

// Where the pump's packets come from: the gateway device's receive.
class OutboundSource {
 public:
  virtual ~OutboundSource() = default;
  virtual platform::runtime::Task<VpnResult<userspace_gateway::UserSpaceGatewayDevice::DevicePacket>>
  receive_packet() = 0;
};

// The local tunnel policy: the identity a parsed packet goes to, or its refusal.
class OutboundPolicy {
 public:
  virtual ~OutboundPolicy() = default;
  virtual platform::runtime::Task<VpnResult<Target>> outbound_target(
      const packet::IpPacket& packet, const std::optional<HomeAuthorizationHandle>& authorization) const = 0;
};

// UDP with source or destination port 53: for IPv6 with the UDP header right after the fixed
// header (extension headers are not walked), for IPv4 only when the packet is not a fragment.
bool is_dns_packet(std::span<const std::uint8_t> packet) noexcept;

// Success when cancelled while waiting for a packet; the device's receive error otherwise.
platform::runtime::Task<VpnResult<void>> device_to_mesh_queue(std::shared_ptr<OutboundSource> source,
                                                              std::shared_ptr<const OutboundPolicy> policy,
                                                              std::shared_ptr<OutboundQueue> queue,
                                                              platform::runtime::CancellationToken cancel,
                                                              std::shared_ptr<telemetry::Telemetry> telemetry,
                                                              std::uint16_t mtu);

}  // namespace mesh_vpn::service::sender
