#pragma once
// A plain gateway's delivery of a device's packet batch: every packet parsed, its source held
// to the device's lease, its destination's kind (public or not) to the lease's forwarding
// rights, the lease renewed by the batch's traffic at most once, and the packet handed to
// the gateway. Every refusal concerns one packet: one drop, one log line.

#include <cstdint>
#include <memory>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "mesh_vpn/protocol.hpp"
#include "packet/ip_packet.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::classic {

// Where a plain gateway writes a device's packet: the user-space gateway, which implements it.
class GatewayPacketSink {
 public:
  virtual ~GatewayPacketSink() = default;
  virtual platform::runtime::Task<VpnResult<void>> send(std::vector<std::uint8_t> packet) = 0;
};

// Not public: IPv4 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 224/4 and the broadcast
// address; IPv6 ::1, fc00::/7, fe80::/10 and ff00::/8.
bool is_public_destination(platform::net::IpAddr address);

// The checks of one packet; `renewed` says whether the batch already renewed the lease.
platform::runtime::Task<VpnResult<void>> authorize_inbound(admission::GatewayAdmission& admission,
                                                           const admission::ClientLeaseHandle& lease,
                                                           const packet::IpPacket& packet, bool& renewed);

struct ClassicDelivery {
  std::shared_ptr<admission::GatewayAdmission> admission;
  std::shared_ptr<GatewayPacketSink> sink;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::uint16_t mtu = 0;
};

platform::runtime::Task<void> deliver_batch(const ClassicDelivery& delivery, const protocol::PacketViews& packets,
                                            admission::ClientLeaseHandle lease);

}  // namespace mesh_vpn::service::classic
