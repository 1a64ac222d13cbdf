#pragma once
// One payload the mesh pool received on a lane of its own (directory, sharing): the sender,
// the bytes, and the authenticated endpoint it arrived on when the relay layer verified it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane_client_lib/live_payload.hpp"

namespace mesh_vpn::mesh {

struct ReceivedPayload {
  std::string sender;
  std::vector<std::uint8_t> bytes;
  std::optional<korvane_client_lib::live_payload::AuthenticatedEndpoint> endpoint;
};

}  // namespace mesh_vpn::mesh
