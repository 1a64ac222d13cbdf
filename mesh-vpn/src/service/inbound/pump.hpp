#pragma once
// The inbound pump: the service worker that takes what peers send over the mesh (control
// first, without starving packet data), decides what each payload is, and hands it on:
// admission work to the admission lanes, presence probes and packet batches to their
// handlers. It sends nothing itself, counts every drop, and ends only when cancelled, when a
// payload lane closes, or on the few conditions that stop the service.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/payloads.hpp"
#include "admission/gateway_admission.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/protocol.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "service/control_sender.hpp"
#include "service/home/admission.hpp"
#include "service/inbound/dispatch.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::inbound {

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::service";
inline constexpr std::string_view CLASSIC_LOG_TARGET = "mesh_vpn::service::classic";
inline constexpr std::string_view QUEUE_CLOSED_TEXT = "mesh incoming queue closed";
inline constexpr std::string_view NO_ADMISSION_TEXT = "gateway admission is unavailable";
inline constexpr std::string_view NO_PACKET_DEVICE_TEXT = "VPN host service requires a packet device";
inline constexpr std::string_view NOT_THE_GATEWAY_TEXT = "packet sender is not the configured gateway";
inline constexpr std::string_view NOT_CONNECTED_TEXT = "client has not connected";
inline constexpr std::string_view CLASSIC_REFUSAL_TEXT =
    "This Vantorel host serves paired Home devices only. Pair this device with the host again.";

// What the pump hands on beyond admission: the pairing answer, packet delivery, presence
// probes and the client's Home answers. The service wires them to the pairing host, the
// packet device and the client's Home authorization.
class InboundHandlers {
 public:
  virtual ~InboundHandlers() = default;
  // The answer task of a device-pairing frame on a Home host, run on the first lane.
  virtual platform::runtime::Task<void> pairing_task(std::string sender, std::vector<std::uint8_t> frame,
                                                     mesh::AuthenticatedEndpoint endpoint) = 0;
  // Delivers a batch whose sender was accepted for the batch as a whole. `lease` is the
  // sender's live lease in the gateway role and null in the client role.
  virtual platform::runtime::Task<void> deliver_batch(const mesh::ReceivedPayload& item,
                                                      const protocol::PacketViews& packets,
                                                      admission::ClientLeaseHandle lease) = 0;
  // A presence probe reaching a Home host; an error counts one drop.
  virtual platform::runtime::Task<VpnResult<void>> presence_probe(std::string sender,
                                                                  control::home::HomePresenceProbe probe,
                                                                  mesh::AuthenticatedEndpoint endpoint) = 0;
  // A Home acceptance or rejection from the configured gateway in the client role; an error
  // ends the pump and with it the service.
  virtual platform::runtime::Task<VpnResult<void>> client_answer(std::string sender,
                                                                 control::home::HomeMessage answer,
                                                                 mesh::AuthenticatedEndpoint endpoint) = 0;
};

struct InboundPump {
  ServiceRole role = ServiceRole::HomeHost;
  std::optional<std::string> gateway_identity = std::nullopt;   // client role
  std::shared_ptr<admission::GatewayAdmission> admission = nullptr;  // gateway role; null when missing
  // Proves that a sender still has a live authenticated endpoint.
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoints = nullptr;
  std::shared_ptr<const ControlSender> mesh = nullptr;
  // What a Home host's admission tasks share; its device is null without a packet device.
  home::HomeAdmissionServices home_services{};
  bool packet_device = false;
  std::shared_ptr<telemetry::Telemetry> telemetry = nullptr;
  std::shared_ptr<InboundHandlers> handlers = nullptr;
};

// Success when cancelled; every lane task is aborted and collected before it returns.
platform::runtime::Task<VpnResult<void>> mesh_to_device(InboundPump pump, mesh::IncomingPayloads incoming,
                                                        platform::runtime::CancellationToken cancel);

// The refusal of a classic connection request by a Home host: counted, logged, answered
// with a classic rejection.
platform::runtime::Task<void> refuse_classic_admission(std::shared_ptr<const ControlSender> mesh,
                                                       std::string sender,
                                                       std::shared_ptr<telemetry::Telemetry> telemetry);

}  // namespace mesh_vpn::service::inbound
