#pragma once
// Home admission preparation: one Home connect request checked in a fixed order, ending in a
// refusal the device can show, an answer from its current lease, or a new lease prepared for
// the committer. The first check that decides ends it.

#include <optional>
#include <string>
#include <variant>

#include "admission/home_admission/pending.hpp"
#include "admission/home_admission/session_matching.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home_types.hpp"

namespace mesh_vpn::admission::home_admission {

// What preparation asks of the mesh pool besides the endpoint check of session matching:
// whether the endpoint binds to the identity's live receive session (released at once).
class HomeAdmissionPool : public HomeEndpointCheck {
 public:
  virtual VpnResult<void> bind_home_endpoint(std::string_view identity,
                                             const home_authorization::AuthenticatedEndpoint& endpoint) const = 0;
};

// The Home host runtime's say: why it cannot admit anyone now, or nothing.
class HomeHostGate {
 public:
  virtual ~HomeHostGate() = default;
  virtual std::optional<home::HomeAccessDenial> admission_denial() const = 0;
};

// Whether the host policy still matches the home network as it is now.
class HomeNetworkCheck {
 public:
  virtual ~HomeNetworkCheck() = default;
  virtual platform::runtime::Task<VpnResult<void>> revalidate(const home::HostHomePolicy& policy) const = 0;
};

// The refusal handed to the caller, which encodes it.
struct HomeRejection {
  std::string message;
  home::HomeAttemptId attempt_id;
  home::HomeRejectionReason reason;
  std::optional<home::HomeSessionId> current_session_id;
  std::uint64_t policy_generation = 0;
  friend bool operator==(const HomeRejection&, const HomeRejection&) = default;
};

using HomePreparation = std::variant<HomeRejection, PendingHomeAdmission, CurrentAdmission>;

inline constexpr std::string_view UPDATE_REQUIRED_TEXT = "Home protocol capabilities require an update";
inline constexpr std::string_view POLICY_NOT_CONFIGURED_TEXT = "Home policy is not configured";
inline constexpr std::string_view DEVICE_NOT_ALLOWED_TEXT = "This device is not allowed";
inline constexpr std::string_view POLICY_PENDING_TEXT = "This home host is not ready. Start the host and retry.";
inline constexpr std::string_view HOST_NOT_LINKED_TEXT =
    "This home host is not linked to a Vantorel account. Open the host administration and link it, then retry.";
inline constexpr std::string_view LAN_ONLY_TEXT = "This home host allows only home network access";
inline constexpr std::string_view NETWORK_REVIEW_TEXT = "Home network requires review";
inline constexpr std::string_view GENERATION_CHANGED_TEXT = "Home policy generation changed";

inline constexpr std::uint16_t HOME_PROTOCOL_VERSION = 1;
inline constexpr std::uint64_t HOME_CAPABILITIES = 0x1f;

// A refusal with the request's attempt id, no session and policy generation 0.
HomeRejection reject(const home::HomeConnectRequest& request, home::HomeRejectionReason reason,
                     std::string_view message);

platform::runtime::Task<VpnResult<HomePreparation>> prepare_home_admission(
    GatewayAdmission& admission, const HomeAdmissionPool& pool, const HomeNetworkCheck& network,
    std::string identity, home::HomeConnectRequest request, home_authorization::AuthenticatedEndpoint endpoint,
    const HomeHostGate* host);

}  // namespace mesh_vpn::admission::home_admission
