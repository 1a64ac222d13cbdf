#pragma once
// The small enumerations of the Home protocol: connection mode, DNS policy, admission
// operation, Internet access and the reasons a host refuses a Home request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mesh_vpn::home {

enum class HomeConnectionMode : std::uint8_t { HomeOnly, HomeInternet };
enum class HomeDnsPolicyKind : std::uint8_t { StrictHome, CurrentNetwork, HostFallback };
enum class HomeResolverTransport : std::uint8_t { UdpAndTcp, UdpOnly };
enum class HomeAdmissionOperation : std::uint8_t { Initial, Replace, Renew, Probe };
enum class HomeInternetRefusal : std::uint8_t { HostLanOnly };
enum class HomeAccessDenial : std::uint8_t { DeviceNotAllowed, AuthenticationFailed, PolicyPending, HostNotLinked };

// Available, or refused for a reason.
struct HomeInternetAccess {
  std::optional<HomeInternetRefusal> refusal;

  static HomeInternetAccess available() { return {}; }
  static HomeInternetAccess refused(HomeInternetRefusal why) { return {why}; }
  bool is_available() const { return !refusal; }
  friend bool operator==(const HomeInternetAccess&, const HomeInternetAccess&) = default;
};

// Why a host refuses a Home request; only AccessDenied and HomeInternetRefused carry a detail.
class HomeRejectionReason {
 public:
  enum class Kind : std::uint8_t {
    UpdateRequired,
    UnsupportedMode,
    UnsupportedBackend,
    AccessDenied,
    HomeInternetRefused,
    InvalidPolicy,
    StalePolicy,
    StaleSession,
    InvalidRenewal,
    ReconnectRequired,
    AddressCapacity,
    Busy,
    PasswordRequired,
    PasswordRejected,
    Unrecognized,
  };

  // Any kind but AccessDenied and HomeInternetRefused, which have factories of their own.
  static constexpr HomeRejectionReason plain(Kind kind) { return HomeRejectionReason(kind, std::nullopt); }
  static constexpr HomeRejectionReason access_denied(std::optional<HomeAccessDenial> detail) {
    return HomeRejectionReason(Kind::AccessDenied, detail);
  }
  static constexpr HomeRejectionReason home_internet_refused(HomeInternetRefusal) {
    return HomeRejectionReason(Kind::HomeInternetRefused, std::nullopt);
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::optional<HomeAccessDenial> access_denial() const { return denial_; }
  constexpr HomeInternetRefusal internet_refusal() const { return HomeInternetRefusal::HostLanOnly; }

  friend constexpr bool operator==(const HomeRejectionReason&, const HomeRejectionReason&) = default;

 private:
  constexpr HomeRejectionReason(Kind kind, std::optional<HomeAccessDenial> denial) : kind_(kind), denial_(denial) {}

  Kind kind_;
  std::optional<HomeAccessDenial> denial_;
};

// Debug forms for log fields: "AccessDenied(Some(DeviceNotAllowed))", "AccessDenied(None)",
// "HomeInternetRefused(HostLanOnly)", "Available", "Refused(HostLanOnly)".
std::string debug_string(const HomeRejectionReason& reason);
std::string debug_string(const HomeInternetAccess& access);
std::string_view to_string(HomeAccessDenial denial);
// "Initial", "Replace", "Renew", "Probe"; "HomeOnly", "HomeInternet".
std::string_view debug_string(HomeAdmissionOperation operation);
std::string_view debug_string(HomeConnectionMode mode);

}  // namespace mesh_vpn::home
