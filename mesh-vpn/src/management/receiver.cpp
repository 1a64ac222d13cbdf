/*
 * Guards management traffic in both directions. attach takes over the lane and copies the
 * administrators' transport identities; receive then waits for one payload and passes it to admit,
 * which yields the request with its sender or the first failed check. reply compares a response
 * with the request it answers before routing it out. No record of earlier requests is kept here,
 * so a repeated one is admitted again and the caller must hand the original back to reply.
 */
#include "management/receiver.hpp"

#include "relay_lib/vpn_management/codec.hpp"

namespace mesh_vpn::management::receiver {

using rv::ManagementErrorKind;

std::expected<ManagementReceiver, rv::ManagementError> ManagementReceiver::attach(
    std::shared_ptr<ReplyRoute> route, std::optional<Lane>& lane, const rv::ValidatedVpnHostManagementConfig& config) {
  if (!lane) return std::unexpected(ManagementErrorKind::Busy);
  Lane taken = std::move(*lane);
  // A moved-from optional still holds a value, so without the reset a second attach would get past
  // the Busy check.
  lane.reset();
  std::set<rv::Bytes32> transports;
  for (const auto& administrator : config.administrators) transports.insert(administrator.transport_identity.bytes());
  return ManagementReceiver(std::move(route), std::move(taken), std::move(transports), config.host_identity);
}

Received ManagementReceiver::admit(const ReceivedPayload& payload) const {
  const auto parsed = rv::HostIdentity::from_text(payload.sender);
  if (!parsed) return Rejected{ManagementErrorKind::InvalidIdentity};
  const rv::Bytes32& sender = parsed->bytes();
  // Membership comes before decoding, so a payload from an unlisted sender is never parsed.
  if (!transports_.contains(sender)) return Rejected{ManagementErrorKind::UnauthorizedTransport};
  auto decoded = rv::codec::decode_signed_request(payload.payload);
  if (!decoded) return Rejected{decoded.error()};
  const rv::ManagementBody& body = decoded->body;
  if (body.domain != rv::ManagementDomain::Message) return Rejected{ManagementErrorKind::InvalidDomain};
  if (body.host_identity != host_) return Rejected{ManagementErrorKind::WrongTarget};
  // The mesh sender, the identity in the body and the signer must be one and the same, so one
  // administrator cannot pass on another's record.
  if (body.transport_identity.bytes() != sender || decoded->signer != sender) {
    return Rejected{ManagementErrorKind::UnauthorizedTransport};
  }
  // An authorized transport identity is a valid point.
  const auto transport = rv::TransportIdentity::from_bytes(sender);
  if (!transport) return Rejected{transport.error()};
  if (const auto* begin = std::get_if<rv::BeginUpdate>(&body.payload)) {
    // The manifest is a signed record nested in the request, so it needs its own decoding and its
    // own check against this host and sender.
    const auto manifest = rv::codec::decode_signed_request(begin->signed_manifest);
    if (!manifest) return Rejected{manifest.error()};
    if (const auto target = manifest->validate_manifest_target(host_, *transport); !target) {
      return Rejected{target.error()};
    }
  }
  return Admitted{std::move(*decoded), *transport};
}

platform::runtime::Task<Received> ManagementReceiver::receive() {
  auto receiving = lane_.recv();
  auto payload = co_await receiving;
  if (!payload) co_return LaneEnded{};
  co_return admit(*payload);
}

platform::runtime::Task<std::expected<void, rv::ManagementError>> ManagementReceiver::reply(
    const rv::SignedManagementRequest& response, const rv::SignedManagementRequest& request,
    const rv::TransportIdentity& sender) {
  const auto host_transport = rv::TransportIdentity::from_bytes(host_.bytes());
  if (!host_transport) co_return std::unexpected(host_transport.error());
  const rv::ManagementBody& body = response.body;
  if (body.domain != rv::ManagementDomain::Message) co_return std::unexpected(ManagementErrorKind::InvalidDomain);
  if (body.host_identity != host_) co_return std::unexpected(ManagementErrorKind::WrongTarget);
  if (body.transport_identity != *host_transport || response.signer != host_.bytes()) {
    co_return std::unexpected(ManagementErrorKind::UnauthorizedTransport);
  }
  // Both must match: a response with sequence 7 is refused for a request with sequence 8 even if
  // the ids agree.
  if (body.request_id != request.body.request_id || body.request_sequence != request.body.request_sequence) {
    co_return std::unexpected(ManagementErrorKind::InvalidPayload);
  }
  auto sending = route_->send_routed(sender.to_text(), response.encoded);
  const auto sent = co_await std::move(sending);
  if (!sent) {
    co_return std::unexpected(
        rv::ManagementError::transport(to_string(sent.error())));
  }
  co_return std::expected<void, rv::ManagementError>{};
}

}  // namespace mesh_vpn::management::receiver
