/*
 * Translates Home rejections between the three wire bytes (reason, access denial, Internet detail)
 * and HomeRejectionReason. Decoding reports unknown reasons as Unrecognized but treats details
 * that contradict a known reason as protocol errors. Encoding gives an empty result when a reason
 * has no wire form.
 */
#include "mesh_vpn/control/rejection.hpp"

namespace mesh_vpn::control::home::rejection {

namespace {

using Kind = values::HomeRejectionReason::Kind;
using values::HomeRejectionReason;

constexpr std::uint8_t REASON_UNSUPPORTED_MODE = 2;
constexpr std::uint8_t REASON_ACCESS_DENIED = 4;
constexpr std::uint8_t REASON_MAX = 13;
constexpr std::uint8_t INTERNET_AVAILABLE = 1;
constexpr std::uint8_t INTERNET_REFUSED_LAN_ONLY = 2;

// Reasons 1 to 13 without details, by wire value (4 and the Internet refusal aside).
constexpr Kind PLAIN_REASONS[REASON_MAX + 1] = {
    Kind::Unrecognized,      Kind::UpdateRequired, Kind::UnsupportedMode, Kind::UnsupportedBackend,
    Kind::AccessDenied,      Kind::InvalidPolicy,  Kind::StalePolicy,     Kind::StaleSession,
    Kind::InvalidRenewal,    Kind::ReconnectRequired, Kind::AddressCapacity, Kind::Busy,
    Kind::PasswordRequired,  Kind::PasswordRejected,
};

VpnError rejection_error(std::string text) { return VpnError::protocol(std::move(text)); }

// The known flag separates two empty results: 0 means no detail was given, while an unlisted value
// such as 3 clears the flag and the caller reports Unrecognized.
std::optional<values::HomeAccessDenial> denial_from_wire(std::uint8_t value, bool& known) {
  known = true;
  switch (value) {
    case 0: return std::nullopt;
    case 1: return values::HomeAccessDenial::DeviceNotAllowed;
    case 2: return values::HomeAccessDenial::AuthenticationFailed;
    case 4: return values::HomeAccessDenial::PolicyPending;
    case 5: return values::HomeAccessDenial::HostNotLinked;
    default: known = false; return std::nullopt;
  }
}

// Inverse of denial_from_wire; the numbers in both switches must change together.
std::uint8_t denial_to_wire(std::optional<values::HomeAccessDenial> denial) {
  if (!denial) return 0;
  switch (*denial) {
    case values::HomeAccessDenial::DeviceNotAllowed: return 1;
    case values::HomeAccessDenial::AuthenticationFailed: return 2;
    case values::HomeAccessDenial::PolicyPending: return 4;
    case values::HomeAccessDenial::HostNotLinked: return 5;
  }
  return 0;
}

}  // namespace

// Unknown reasons are settled before their details are judged, so reason 14 gives Unrecognized
// whatever the other bytes hold. Reason 2 with Internet detail 2 becomes a Home Internet refusal,
// but with detail 0 it is a plain UnsupportedMode. Internet details other than 1 and 2 are
// ignored.
VpnResult<HomeRejectionReason> rejection_from_wire(std::uint8_t reason, std::uint8_t access_denial,
                                                   std::uint8_t home_internet) {
  const bool unknown_reason = reason == 0 || reason > REASON_MAX;
  if (home_internet == INTERNET_AVAILABLE || home_internet == INTERNET_REFUSED_LAN_ONLY) {
    if (unknown_reason) return HomeRejectionReason::plain(Kind::Unrecognized);
    if (reason != REASON_UNSUPPORTED_MODE) {
      return std::unexpected(rejection_error("Home internet detail requires an unsupported-mode rejection"));
    }
    if (home_internet == INTERNET_AVAILABLE) {
      return std::unexpected(rejection_error("Home internet refusal cannot report available internet"));
    }
    if (access_denial != 0) {
      return std::unexpected(rejection_error("Home access denial detail requires an access-denied rejection"));
    }
    return HomeRejectionReason::home_internet_refused(values::HomeInternetRefusal::HostLanOnly);
  }
  if (unknown_reason) return HomeRejectionReason::plain(Kind::Unrecognized);
  if (reason == REASON_ACCESS_DENIED) {
    bool known = false;
    const auto denial = denial_from_wire(access_denial, known);
    if (!known) return HomeRejectionReason::plain(Kind::Unrecognized);
    return HomeRejectionReason::access_denied(denial);
  }
  if (access_denial != 0) {
    return std::unexpected(rejection_error("Home access denial detail requires an access-denied rejection"));
  }
  // The index is in range here, because 0 and values above REASON_MAX have already returned.
  return HomeRejectionReason::plain(PLAIN_REASONS[reason]);
}

// The refusal and access-denied kinds need detail bytes and are handled first; the rest are found
// by searching the table, so Busy gives 11. The search starts at 1 because entry 0 is the
// Unrecognized placeholder.
std::optional<WireReason> rejection_to_wire(const HomeRejectionReason& reason) {
  switch (reason.kind()) {
    case Kind::Unrecognized: return std::nullopt;
    case Kind::HomeInternetRefused: return WireReason{REASON_UNSUPPORTED_MODE, 0, INTERNET_REFUSED_LAN_ONLY};
    case Kind::AccessDenied: return WireReason{REASON_ACCESS_DENIED, denial_to_wire(reason.access_denial()), 0};
    default:
      for (std::uint8_t value = 1; value <= REASON_MAX; ++value) {
        if (PLAIN_REASONS[value] == reason.kind()) return WireReason{value, 0, 0};
      }
      return std::nullopt;
  }
}

}  // namespace mesh_vpn::control::home::rejection
