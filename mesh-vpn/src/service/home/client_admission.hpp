#pragma once
// The client role's Home admission: the Home connect request sent to the configured Home host
// through the mesh pool, resent every 5 s, each attempt given 20 s, at most 4 attempts, until
// the host accepts (an active Home authorization bound to the endpoint its answer came over),
// refuses, or asks for a new attempt; and the service start step around it.

#include <cstdint>
#include <optional>

#include "mesh_vpn/config.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/sharing.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "service/home/client_authorization.hpp"
#include "service/home/client_mesh.hpp"

namespace mesh_vpn::service::home {

inline constexpr platform::Duration ADMISSION_ATTEMPT_LIMIT = std::chrono::seconds(20);
inline constexpr platform::Duration ADMISSION_RESEND_INTERVAL = std::chrono::seconds(5);
inline constexpr unsigned ADMISSION_ATTEMPTS = 4;
// The sharing capability bit, announced only by a client with sharing state.
inline constexpr std::uint64_t HOME_SHARING_CAPABILITY = 0x20;

// What the client shares at start: its directory revision and, when it has sharing state,
// whether it is listed to the others.
struct SharingAdvertisement {
  std::uint64_t directory_revision = 0;
  std::optional<::mesh_vpn::home::sharing::SharingVisibility> visibility = std::nullopt;
};

// The first request of an admission (operation Initial), from the Home profile, the
// configured access password and the advertisement.
::mesh_vpn::home::HomeConnectRequest initial_request(const ::mesh_vpn::home::HomeClientProfile& profile,
                                                     const config::AppConfig& config,
                                                     const SharingAdvertisement& advertisement,
                                                     ::mesh_vpn::home::HomeAttemptId attempt_id);

platform::runtime::Task<VpnResult<ClientAuthorization>> authenticate_home_client(
    SharingAdvertisement advertisement, ClientMesh& mesh, ControlLane& control,
    const config::AppConfig& config, platform::runtime::CancellationToken cancellation,
    telemetry::Telemetry& telemetry);

// The gateway role's own tunnel address on the IPv6 side (10.77.0.1 on the other).
inline constexpr platform::net::IpAddr GATEWAY_TUNNEL_IPV6 =
    platform::net::IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1});

// What the service start takes from admission: the configuration (in the client role with
// the admitted routes), the client's authorization, and the service's tunnel addresses.
struct ServiceAdmission {
  config::AppConfig config;
  std::optional<ClientAuthorization> authorization = std::nullopt;
  platform::net::IpAddr tunnel_ipv4;
  platform::net::IpAddr tunnel_ipv6;
};

// The admission step of the service start, after the mesh pool's first relay and before any
// service worker: in the client role the Home admission, then in both roles the settling of
// the relay attachment gate. The service run attaches management before it and builds the
// policy set from its result.
platform::runtime::Task<VpnResult<ServiceAdmission>> prepare_service_admission(
    config::AppConfig config, SharingAdvertisement advertisement, ClientMesh& mesh, ControlLane& control,
    platform::runtime::CancellationToken cancellation, telemetry::Telemetry& telemetry);

}  // namespace mesh_vpn::service::home
