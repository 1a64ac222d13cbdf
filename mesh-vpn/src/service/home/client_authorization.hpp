#pragma once
// The client's Home authorization as the service keeps it: the handle, and the one record
// through which the status state follows its Home DNS. The status state tells authorizations
// apart by that record, so admission and every renewal hand it the same one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "home_authorization/authorization.hpp"
#include "mesh_vpn/home/access_password.hpp"
#include "mesh_vpn/home_types.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::home {

class HomeDnsTelemetryBinding final : public telemetry::HomeDnsAuthorization {
 public:
  explicit HomeDnsTelemetryBinding(home_authorization::HomeAuthorizationHandle handle)
      : handle_(std::move(handle)) {}

  VpnResult<void> ensure_live() const override { return handle_.ensure_live(); }
  // Observations are kept unless the host left name resolution to the device's network.
  bool dns_observation_applicable() const override;
  // The admitted policy generation and the session id.
  std::uint64_t admission_value() const override;
  std::array<std::uint8_t, 16> admission_id() const override;

 private:
  home_authorization::HomeAuthorizationHandle handle_;
};

struct ClientAuthorization {
  home_authorization::HomeAuthorizationHandle handle;
  std::shared_ptr<const HomeDnsTelemetryBinding> dns_telemetry;
  // The access password the admission presented: a lease admitted with it is renewed with it,
  // since the host checks the password again on every renewal of such a lease.
  std::optional<::mesh_vpn::home::HomeAccessPassword> access_password = std::nullopt;

  static ClientAuthorization bind(home_authorization::HomeAuthorizationHandle handle);
};

// Stores the host's answer about Home internet access (none: not reported) and notifies the
// status listeners when it changed.
void apply_home_internet(telemetry::Telemetry& telemetry,
                         const std::optional<::mesh_vpn::home::HomeInternetAccess>& access);

// The debug names the log fields use.
std::string_view debug_name(::mesh_vpn::home::HomeConnectionMode mode);
std::string_view debug_name(::mesh_vpn::home::HomeDnsPolicyKind kind);

}  // namespace mesh_vpn::service::home
