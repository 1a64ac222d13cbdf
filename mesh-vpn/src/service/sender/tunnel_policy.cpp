/*
 * Chooses the identity that an outbound packet goes to, or the error that stops it. A packet with
 * a Home authorization is checked against that session's admission, and the policy's mode decides
 * the target: the leased client in gateway mode, the configured gateway identity otherwise. A
 * packet without one takes the classic path, which needs a plain gateway, a client lease for the
 * destination and a forwarding check.
 */
#include "service/sender/tunnel_policy.hpp"

#include <string>
#include <utility>

#include "packet/home.hpp"
#include "service/classic/delivery.hpp"

namespace mesh_vpn::service::sender {

namespace rt = platform::runtime;

rt::Task<VpnResult<Target>> TunnelPolicy::outbound_target(
    const packet::IpPacket& packet, const std::optional<HomeAuthorizationHandle>& authorization) const {
  if (!authorization) {
    auto deciding = classic_outbound(packet);
    co_return co_await std::move(deciding);
  }
  const ::mesh_vpn::home::HomeAdmission& admitted = authorization->admission();
  if (policy_.mode() == config::VpnMode::Gateway) {
    // Towards the device: its destination must be the session's tunnel address.
    auto valid = packet::home::validate_home_packet_checked(packet, admitted, true);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
    auto admission = policy_.gateway_admission();
    if (!admission) co_return std::unexpected(std::move(admission.error()));
    auto looking = (*admission)->by_ip(admitted.tunnel_ip);
    const admission::ClientLeaseHandle lease = co_await std::move(looking);
    // An empty lease means that no client was found for the session's tunnel address, so there is
    // no identity to return.
    if (!lease) co_return std::unexpected(VpnError::security("Home tunnel has no destination identity"));
    co_return lease->lease().identity;
  }
  const auto& current = policy_.home_authorization();
  // Checked before the addresses: a packet that carries an earlier authorization is refused even
  // if its source address would still fit.
  if (!current || !current->same_authorization(*authorization)) {
    co_return std::unexpected(VpnError::security("Home client authorization changed"));
  }
  // Away from this client: its source must be the session's tunnel address.
  auto valid = packet::home::validate_home_packet_checked(packet, admitted, false);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  if (!policy_.gateway_identity()) co_return std::unexpected(VpnError::config("Home gateway is missing"));
  co_return policy_.gateway_identity();
}

rt::Task<VpnResult<Target>> TunnelPolicy::classic_outbound(const packet::IpPacket& packet) const {
  auto admission = policy_.gateway_admission();
  // The admission is tested first because the second operand dereferences it; both cases give the
  // same refusal.
  if (!admission || !(*admission)->plain_gateway()) {
    co_return std::unexpected(VpnError::security("Home packet is missing authorization"));
  }
  const platform::net::IpAddr destination = packet.destination();
  auto looking = (*admission)->by_ip(destination);
  const admission::ClientLeaseHandle lease = co_await std::move(looking);
  if (!lease) {
    co_return std::unexpected(
        VpnError::security("destination " + platform::net::to_string(destination) + " is not a connected client"));
  }
  const auto& granted = lease->lease();
  // The lease was found by address, yet the address is compared again with the lease's own field
  // of the same family: an IPv4 destination must equal tunnel_ipv4, any other must equal
  // tunnel_ipv6.
  if (destination != (destination.is_v4() ? granted.tunnel_ipv4 : granted.tunnel_ipv6)) {
    co_return std::unexpected(
        VpnError::security("destination " + platform::net::to_string(destination) + " is outside the client lease"));
  }
  // The flag describes where the packet comes from: the helper is given the source address,
  // despite its name. The identity is returned only once this check succeeds.
  auto forwarding = co_await (*admission)->authorize_forwarding(lease, classic::is_public_destination(packet.source()));
  if (!forwarding) co_return std::unexpected(std::move(forwarding.error()));
  co_return granted.identity;
}

}  // namespace mesh_vpn::service::sender
