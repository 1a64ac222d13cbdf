/*
 * Keeps the encoded request together with the advertisement values it was built from, so that
 * comparing the two tells whether the bytes are out of date. Both entry points, a new cycle and
 * the check before a first send, read the advertisement and pass it to one encoder.
 */
#include "service/renewal/request.hpp"

#include <algorithm>

#include "service/home/client_renewal.hpp"

namespace mesh_vpn::service::renewal {

VpnResult<RenewalRequest> RenewalRequest::home(home::ClientAuthorization authorization,
                                               std::optional<SharingAdvertisements> advertisements) {
  RenewalRequest request(std::move(authorization), std::move(advertisements));
  // Encoding here means a caller never receives a request without bytes.
  if (auto encoded = request.begin_next_cycle(); !encoded) return std::unexpected(std::move(encoded.error()));
  return request;
}

RenewalRequest::Advertised RenewalRequest::read_advertisement() {
  // Without advertisements the request carries revision 0 and sharing not hidden.
  if (!advertisements_) return {};
  const bool hidden =
      advertisements_->visibility.borrow_and_update() == ::mesh_vpn::home::sharing::SharingVisibility::Hidden;
  return Advertised{
      .directory_revision = advertisements_->directory_revision->load(std::memory_order_acquire),
      .sharing_hidden = hidden};
}

VpnResult<void> RenewalRequest::encode(Advertised advertised) {
  auto encoded = home::encode_home_renewal(authorization_.handle, advertised.directory_revision,
                                           advertised.sharing_hidden, authorization_.access_password);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // Bytes and values are replaced together and only after success, so they always match.
  encoded_ = std::move(*encoded);
  encoded_with_ = advertised;
  return {};
}

VpnResult<void> RenewalRequest::begin_next_cycle() {
  return encode(read_advertisement());
}

VpnResult<void> RenewalRequest::prepare_first_transmission() {
  const Advertised now = read_advertisement();
  // Unchanged values keep the bytes and with them the attempt id.
  if (now == encoded_with_) return {};
  return encode(now);
}

VpnResult<platform::Instant> RenewalRequest::session_rotation(const home::ClientMesh& mesh,
                                                              std::string_view gateway) const {
  auto endpoint_expiry = authorization_.handle.endpoint_expires_at();
  if (!endpoint_expiry) return std::unexpected(std::move(endpoint_expiry.error()));
  auto session_expiry = mesh.peer_session_expires_at(gateway);
  if (!session_expiry) return std::unexpected(std::move(session_expiry.error()));
  // A missing peer session leaves the endpoint's expiry alone to decide; with 300 s and 120 s
  // left, the result is the instant 120 s away.
  return *session_expiry ? std::min(*endpoint_expiry, **session_expiry) : *endpoint_expiry;
}

}  // namespace mesh_vpn::service::renewal
