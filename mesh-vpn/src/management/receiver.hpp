#pragma once
// The mesh side of the management host: it takes the management lane of the service's
// incoming payloads and admits a record only from a configured administrator's transport
// identity, correctly signed by that identity for this host, and for a begin-update request
// carrying a correctly signed artifact manifest; and it sends the host's signed responses
// back over the mesh after checking that each belongs to its request.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/vpn_management/management_config.hpp"
#include "relay_lib/vpn_management/records.hpp"

namespace mesh_vpn::management::receiver {

namespace rv = relay_lib::vpn_management;

// One record of the management lane, as the mesh pool's dispatcher received it (the
// fields this receiver reads of the pool's received payload).
struct ReceivedPayload {
  std::string sender;  // the sender's identity text
  std::vector<std::uint8_t> payload;
};
using Lane = platform::runtime::mpsc::Receiver<ReceivedPayload>;

// What the receiver needs of the mesh pool: a circuit-only routed send to an identity.
class ReplyRoute {
 public:
  virtual ~ReplyRoute() = default;
  virtual platform::runtime::Task<VpnResult<void>> send_routed(std::string identity_text,
                                                                std::vector<std::uint8_t> bytes) = 0;
};

struct Admitted {
  rv::SignedManagementRequest request;
  rv::TransportIdentity sender;
};
struct Rejected {
  rv::ManagementError error;
};
struct LaneEnded {};
using Received = std::variant<Admitted, Rejected, LaneEnded>;

class ManagementReceiver {
 public:
  // Takes the lane out of its slot; Busy ("management host is busy") when it was taken.
  static std::expected<ManagementReceiver, rv::ManagementError> attach(
      std::shared_ptr<ReplyRoute> route, std::optional<Lane>& lane,
      const rv::ValidatedVpnHostManagementConfig& config);

  // The next record: admitted with its sender, rejected with the first failed check, or the
  // end of the lane.
  platform::runtime::Task<Received> receive();
  // Sends the response to the request's sender once it is the host's own answer to exactly
  // that request.
  platform::runtime::Task<std::expected<void, rv::ManagementError>> reply(const rv::SignedManagementRequest& response,
                                                                         const rv::SignedManagementRequest& request,
                                                                         const rv::TransportIdentity& sender);

 private:
  ManagementReceiver(std::shared_ptr<ReplyRoute> route, Lane lane, std::set<rv::Bytes32> transports,
                     rv::HostIdentity host)
      : route_(std::move(route)), lane_(std::move(lane)), transports_(std::move(transports)), host_(host) {}

  // The checks of one record, in order.
  Received admit(const ReceivedPayload& payload) const;

  std::shared_ptr<ReplyRoute> route_;
  Lane lane_;
  std::set<rv::Bytes32> transports_;
  rv::HostIdentity host_;
};

}  // namespace mesh_vpn::management::receiver
