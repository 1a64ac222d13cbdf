#pragma once
// The directory publisher: one task of an attached Home host run that keeps every member
// informed about the others. It runs a publication round at its start and after every change
// of the device registry, of the sharing leases and of the file-sharing choice, and after an
// introduction request that queued an answer; it answers introduction requests, and refuses
// file-transfer frames addressed to the host, which never takes part in a transfer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "home_runtime/directory/publication.hpp"
#include "korvane_client_lib/file_transfer/engine.hpp"
#include "mesh/payloads.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::home_runtime::directory {

using home_authorization::AuthenticatedEndpoint;
using home_authorization::HomeAuthorizationHandle;

inline constexpr std::size_t DELIVERY_CONCURRENCY = 8;
inline constexpr std::chrono::milliseconds DELIVERY_BOUND{5'000};

// What the publisher uses of the running service's mesh pool.
class DirectoryMesh {
 public:
  virtual ~DirectoryMesh() = default;
  // Nothing while the endpoint is the identity's live authenticated endpoint, else the
  // security error "Home payload has no matching live authenticated endpoint".
  virtual VpnResult<void> bind_home_endpoint(std::string_view identity, const AuthenticatedEndpoint& endpoint) const = 0;
  // Sends one payload over the member's current Home session while its authorization
  // stays live.
  virtual platform::runtime::Task<VpnResult<void>> send_home_data(HomeAuthorizationHandle authorization,
                                                                  std::string identity,
                                                                  std::vector<std::uint8_t> payload) = 0;
};

// A KMHD payload a member sent to the host.
using DirectoryPayload = mesh::ReceivedPayload;

struct DirectoryPublisher {
  platform::runtime::CancellationToken token;
  std::shared_ptr<DeviceRegistry> registry;
  platform::runtime::watch::Receiver<bool> file_sharing;  // the runtime's file-sharing choice
  std::shared_ptr<admission::GatewayAdmission> admission;
  std::shared_ptr<DirectoryMesh> mesh;
  platform::runtime::mpsc::Receiver<DirectoryPayload> directory_lane;
  platform::runtime::mpsc::Receiver<korvane_client_lib::file_transfer::InboundFrame> file_lane;
  std::shared_ptr<telemetry::Telemetry> status;

  // Until cancelled (nothing), or VpnError::State "Home directory <input> channel closed"
  // when the registry, lease-change, file-sharing or directory-lane input ends. The file
  // lane's end only stops its watch.
  static platform::runtime::Task<VpnResult<void>> run(DirectoryPublisher publisher);
};

// The Home leases refreshed within their limit, as sharing leases.
platform::runtime::Task<std::vector<SharingLease>> current_sharing_leases(admission::GatewayAdmission& admission);

// Sends one batch: at most 8 at once, each bounded to 5 s; afterwards a directory's revision
// is recorded on its recipient's lease whatever the result. Never fails; it logs.
platform::runtime::Task<void> deliver(std::shared_ptr<DirectoryMesh> mesh, std::vector<Outgoing> batch);

}  // namespace mesh_vpn::home_runtime::directory
