#pragma once
// What one payload received from the mesh is, decided by its content and never by the lane
// it came on, in a fixed order: a device-pairing frame ("KMPA"), a Home control message, on
// a classic gateway a classic control message, another control message, and last a packet
// batch. Each outcome names the handling the inbound pump gives it.

#include <variant>

#include "mesh_vpn/control.hpp"
#include "mesh_vpn/control/classic.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/error.hpp"
#include "mesh_vpn/protocol.hpp"
#include "platform/bytes.hpp"

namespace mesh_vpn::service::inbound {

enum class ServiceRole : unsigned char {
  Client,
  HomeHost,        // the gateway role with a Home admission (or none yet)
  ClassicGateway,  // the gateway role whose admission is in classic mode
};

struct PairingFrame {};
struct HomeControl {
  control::home::HomeMessage message;
};
// A classic control message on a classic gateway.
struct ClassicControl {
  control::classic::Message message;
};
// A control payload that fails its decoder: one drop and "VPN control message dropped".
struct ControlDropped {
  VpnError error;
  bool classic = false;  // the classic decoder refused it (logged under the classic target)
};
// A classic connection request outside the classic path.
struct ConnectionRequest {};
// A classic acceptance or rejection, which no peer of the service may send.
struct ConnectionResponse {};
struct PacketBatch {
  protocol::PacketViews packets;  // views of the payload
};
struct BatchDropped {
  VpnError error;
};

using Dispatch = std::variant<PairingFrame, HomeControl, ClassicControl, ControlDropped, ConnectionRequest,
                              ConnectionResponse, PacketBatch, BatchDropped>;

// True when the payload is at least 8 bytes long and bytes 4 to 7 are "KMPA".
bool is_pairing_frame(platform::ByteView payload);

// The host reads Home messages with the host's decoder, a client with the client's.
Dispatch classify(platform::ByteView payload, ServiceRole role);

}  // namespace mesh_vpn::service::inbound
