#pragma once
// Delivery of a packet batch on a Home host: every packet parsed, held to the sender's Home
// admission through the authorization bound to the payload's endpoint, and written into its
// lease's forwarder stack while that authorization stays live. Every refusal concerns one
// packet: one drop, one log line, and the next packet goes on.

#include <cstdint>
#include <memory>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "mesh/payloads.hpp"
#include "admission/gateway_admission.hpp"
#include "mesh_vpn/protocol.hpp"
#include "platform/runtime/task.hpp"
#include "service/inbound/client_answers.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {
class HomeGatewayForwarders;
}

namespace mesh_vpn::service::inbound {

inline constexpr std::string_view NOT_A_HOME_LEASE_TEXT = "client lease is not a Home admission";
inline constexpr std::string_view AUTHORIZATION_CHANGED_TEXT = "Home packet authorization changed";

// Where a Home packet from the peer is written while its authorization stays live: on the
// host the per-lease forwarder stack of the authorization's session, on a client its
// user-space gateway.
class HomePacketSink {
 public:
  virtual ~HomePacketSink() = default;
  virtual platform::runtime::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle authorization,
                                                        std::vector<std::uint8_t> packet) = 0;
};

// The forwarder registry as the sink; the registry must outlive it.
std::shared_ptr<HomePacketSink> forwarder_sink(userspace_gateway::home_forwarder::HomeGatewayForwarders& forwarders);

struct HomeDelivery {
  std::shared_ptr<admission::GatewayAdmission> admission;
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoints;
  std::shared_ptr<HomePacketSink> sink;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::uint16_t mtu = 0;
};

// Delivers the batch of `item` from the holder of `lease`; the delivered packets and bytes
// go to the receive counters.
platform::runtime::Task<void> deliver_home_batch(const HomeDelivery& delivery, const mesh::ReceivedPayload& item,
                                                 const protocol::PacketViews& packets,
                                                 admission::ClientLeaseHandle lease);

inline constexpr std::string_view MISSING_AUTHORIZATION_TEXT = "Home packet is missing authorization";

// The client's side: packets from its gateway, held to the client's current Home
// authorization, which must be the one bound to the payload's endpoint.
struct ClientHomeDelivery {
  std::shared_ptr<const ClientAuthorizationSource> authorization;
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoints;
  std::shared_ptr<HomePacketSink> sink;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::uint16_t mtu = 0;
};

platform::runtime::Task<void> deliver_client_home_batch(const ClientHomeDelivery& delivery,
                                                        const mesh::ReceivedPayload& item,
                                                        const protocol::PacketViews& packets);

}  // namespace mesh_vpn::service::inbound
