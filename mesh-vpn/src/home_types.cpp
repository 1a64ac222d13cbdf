/*
 * Turns the home access enums and result types into fixed English names for display. The rejection
 * text is built from a name table plus a detail in parentheses, which for a denied access comes
 * from `to_string`.
 */
#include "mesh_vpn/home_types.hpp"

#include <array>

namespace mesh_vpn::home {

namespace {

// Indexed by the numeric value of the reason's kind with no bounds check, so order and count must
// follow that enum: value 3 gives "AccessDenied".
constexpr std::array<std::string_view, 15> REASON_NAMES = {
    "UpdateRequired", "UnsupportedMode",  "UnsupportedBackend", "AccessDenied",    "HomeInternetRefused",
    "InvalidPolicy",  "StalePolicy",      "StaleSession",       "InvalidRenewal",  "ReconnectRequired",
    "AddressCapacity", "Busy",            "PasswordRequired",   "PasswordRejected", "Unrecognized",
};

}  // namespace

std::string_view to_string(HomeAccessDenial denial) {
  switch (denial) {
    case HomeAccessDenial::DeviceNotAllowed: return "DeviceNotAllowed";
    case HomeAccessDenial::AuthenticationFailed: return "AuthenticationFailed";
    case HomeAccessDenial::PolicyPending: return "PolicyPending";
    case HomeAccessDenial::HostNotLinked: return "HostNotLinked";
  }
  // Reached only by a value outside the listed cases.
  return "HostNotLinked";
}

std::string debug_string(const HomeRejectionReason& reason) {
  std::string out(REASON_NAMES[static_cast<std::size_t>(reason.kind())]);
  if (reason.kind() == HomeRejectionReason::Kind::AccessDenied) {
    const auto denial = reason.access_denial();
    // Gives "AccessDenied(Some(PolicyPending))" when the denial is known and "AccessDenied(None)"
    // when it is not.
    out += denial ? "(Some(" + std::string(to_string(*denial)) + "))" : "(None)";
  } else if (reason.kind() == HomeRejectionReason::Kind::HomeInternetRefused) {
    out += "(HostLanOnly)";
  }
  return out;
}

std::string debug_string(const HomeInternetAccess& access) {
  return access.is_available() ? "Available" : "Refused(HostLanOnly)";
}

std::string_view debug_string(HomeAdmissionOperation operation) {
  switch (operation) {
    case HomeAdmissionOperation::Initial: return "Initial";
    case HomeAdmissionOperation::Replace: return "Replace";
    case HomeAdmissionOperation::Renew: return "Renew";
    case HomeAdmissionOperation::Probe: return "Probe";
  }
  return "Probe";
}

std::string_view debug_string(HomeConnectionMode mode) {
  // Every mode other than HomeInternet prints as "HomeOnly", so a new mode needs its own case
  // here.
  return mode == HomeConnectionMode::HomeInternet ? "HomeInternet" : "HomeOnly";
}

}  // namespace mesh_vpn::home
