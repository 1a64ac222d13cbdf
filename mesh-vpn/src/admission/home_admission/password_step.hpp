#pragma once
// The access password step of Home admission: a device outside the allowed-device list is
// admitted when it presents the Home access password. A device renewing a lease that the
// current verifier admitted, with the same password, is accepted on one keyed digest (no
// Argon2, no attempt accounting). Runs inside the identity's admission transaction, so one
// identity never has two checks in flight.

#include <string>
#include <string_view>
#include <variant>

#include "admission/gateway_admission.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home_types.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::admission::home_admission {

// A refusal the device is told: its reason and the text it shows.
struct HomeRefusal {
  home::HomeRejectionReason reason;
  std::string_view message;
  friend bool operator==(const HomeRefusal&, const HomeRefusal&) = default;
};

inline constexpr std::string_view SESSION_EXPIRED_TEXT = "Home session expired";
inline constexpr std::string_view NO_PASSWORD_ACCESS_TEXT = "This home host does not accept an access password";
inline constexpr std::string_view PASSWORD_REQUIRED_TEXT = "Enter the access password for this home";
inline constexpr std::string_view ATTEMPTS_LIMITED_TEXT = "Too many wrong access passwords. Wait a minute and try again";
inline constexpr std::string_view PASSWORD_REJECTED_TEXT = "The access password for this home is not correct";

using PasswordStepOutcome = std::variant<PasswordCredential, HomeRefusal>;

// The credential for the new lease, or the refusal; VpnError::State when the verification
// gate or the verification job fails, or the verifier's own error.
platform::runtime::Task<VpnResult<PasswordStepOutcome>> password_lease_access(GatewayAdmission& admission,
                                                                              std::string identity,
                                                                              home::HomeConnectRequest request);

}  // namespace mesh_vpn::admission::home_admission
