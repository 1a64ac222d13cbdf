#pragma once
// What the inbound pump hands on, wired for one running service: pairing frames to the
// pairing host, packet batches to the Home, client or classic delivery into the packet
// device, presence probes to the host's presence answers, and the gateway's Home answers to
// the client's renewal state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "platform/runtime/watch.hpp"
#include "service/attached/device.hpp"
#include "service/home/client_authorization.hpp"
#include "service/home/client_mesh.hpp"
#include "service/home/presence.hpp"
#include "service/inbound/client_answers.hpp"
#include "service/inbound/pump.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::attached {

// The client's Home authorization as the policy set holds it, bound once.
class FixedClientAuthorization final : public inbound::ClientAuthorizationSource {
 public:
  explicit FixedClientAuthorization(std::optional<home::ClientAuthorization> authorization)
      : authorization_(std::move(authorization)) {}
  std::optional<home::ClientAuthorization> current() const override { return authorization_; }

 private:
  std::optional<home::ClientAuthorization> authorization_;
};

struct ServiceHandlerParts {
  inbound::ServiceRole role = inbound::ServiceRole::HomeHost;
  std::shared_ptr<mesh::MeshPool> pool;
  std::shared_ptr<admission::GatewayAdmission> admission = nullptr;  // gateway role
  std::shared_ptr<HomeClientDevice> device = nullptr;                // null without a packet device
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::uint16_t mtu = 0;
  // The pairing host that answers device-pairing frames; null: frames are dropped.
  std::shared_ptr<pairing::PairingHost> pairing = nullptr;
  std::shared_ptr<pairing::PairingMesh> pairing_transport = nullptr;
  // Client role: the client's Home authorization and its answers' mesh.
  std::shared_ptr<const inbound::ClientAuthorizationSource> client_authorization = nullptr;
  std::shared_ptr<home::ClientMesh> client_mesh = nullptr;
  // Client role: raised when an acceptance changed what the client holds.
  std::optional<platform::runtime::watch::Sender<std::uint64_t>> sharing_visibility = std::nullopt;
};

class ServiceHandlers final : public inbound::InboundHandlers {
 public:
  explicit ServiceHandlers(ServiceHandlerParts parts);

  platform::runtime::Task<void> pairing_task(std::string sender, std::vector<std::uint8_t> frame,
                                             mesh::AuthenticatedEndpoint endpoint) override;
  platform::runtime::Task<void> deliver_batch(const mesh::ReceivedPayload& item,
                                              const protocol::PacketViews& packets,
                                              admission::ClientLeaseHandle lease) override;
  platform::runtime::Task<VpnResult<void>> presence_probe(std::string sender,
                                                          control::home::HomePresenceProbe probe,
                                                          mesh::AuthenticatedEndpoint endpoint) override;
  platform::runtime::Task<VpnResult<void>> client_answer(std::string sender,
                                                         control::home::HomeMessage answer,
                                                         mesh::AuthenticatedEndpoint endpoint) override;

 private:
  ServiceHandlerParts parts_;
  std::unique_ptr<home::HomePresence> presence_;  // gateway role
};

}  // namespace mesh_vpn::service::attached
