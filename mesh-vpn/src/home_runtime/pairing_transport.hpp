#pragma once
// The pairing host on the running service's mesh pool: the pool seen through the narrow
// interface the pairing host uses (the session a payload came on, checked against the pool's
// live sessions; answers and status pushes sent circuit-only), and the step the Home packet
// pump takes for each pairing envelope a device sends.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/pool.hpp"
#include "mesh_vpn/pairing/host.hpp"

namespace mesh_vpn::home_runtime {

// The pairing host's copy of the session a payload came on, and the endpoint it stands for
// when the pool checks it again. The endpoint proof's further value is not part of a session's
// identity and is not kept.
pairing::SessionDescriptor session_descriptor(const mesh::AuthenticatedEndpoint& endpoint);
mesh::AuthenticatedEndpoint authenticated_endpoint(const pairing::SessionDescriptor& session);

class MeshPairingTransport final : public pairing::PairingMesh {
 public:
  explicit MeshPairingTransport(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}

  VpnResult<void> bind_home_endpoint(std::string_view identity,
                                     const pairing::SessionDescriptor& session) override;
  platform::runtime::Task<VpnResult<void>> send_routed(std::string identity,
                                                       std::vector<std::uint8_t> payload) override;

 private:
  std::shared_ptr<mesh::MeshPool> pool_;
};

// What became of one pairing envelope from a device.
enum class PairingRequestOutcome : std::uint8_t {
  Answered,           // the answer was sent back
  Refused,            // the pairing host refused it; nothing is sent back
  SessionEnded,       // dropped: the device's secure session is not live
  EndedBeforeAnswer,  // dropped: the session ended before the answer could leave
  AnswerFailed,       // the answer could not be sent
};

// Handles one pairing envelope the way the pump's pairing lane does: the arrival and every
// drop are activity lines of the host, the answer goes back to the sender over its session.
platform::runtime::Task<PairingRequestOutcome> answer_pairing_request(
    std::shared_ptr<pairing::PairingHost> host, std::shared_ptr<pairing::PairingMesh> transport,
    std::string sender, pairing::SessionDescriptor session, std::vector<std::uint8_t> payload);

}  // namespace mesh_vpn::home_runtime
