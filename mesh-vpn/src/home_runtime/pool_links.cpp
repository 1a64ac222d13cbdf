/*
 * Forwards the calls of the directory publisher, the sharing link and the file-transfer engine to
 * one mesh pool each holds by shared pointer. Sends are coroutines that await the pool and reduce
 * its result to plain success or an error. The directory path differs in that it must first obtain
 * a send guard from the authorization and hand it to the pool with the payload.
 */
#include "home_runtime/pool_links.hpp"

#include <utility>

namespace mesh_vpn::home_runtime {

namespace rt = platform::runtime;

VpnResult<void> PoolDirectoryMesh::bind_home_endpoint(std::string_view identity,
                                                      const home_authorization::AuthenticatedEndpoint& endpoint) const {
  auto bound = pool_->bind_home_endpoint(identity, endpoint);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

rt::Task<VpnResult<void>> PoolDirectoryMesh::send_home_data(home_authorization::HomeAuthorizationHandle authorization,
                                                            std::string identity, std::vector<std::uint8_t> payload) {
  auto guarding = authorization.begin_send();
  // Without a guard the coroutine ends here, before the pool is given the identity or the payload.
  auto guard = co_await std::move(guarding);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // The guard is moved into the pool's send, so this coroutine no longer holds it while the send
  // is awaited.
  auto sending = pool_->send_home_data(std::move(identity), std::move(*guard), std::move(payload));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return VpnResult<void>();
}

VpnResult<void> PoolSharingMesh::bind_home_endpoint(std::string_view host,
                                                    const home_authorization::AuthenticatedEndpoint& endpoint) const {
  // Any value the pool returns is dropped with this local; callers learn only whether the binding
  // succeeded at that moment.
  auto bound = pool_->bind_home_endpoint(host, endpoint);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

VpnResult<void> PoolSharingMesh::set_sharing_access(std::vector<std::string> members) {
  return pool_->set_sharing_access(members);
}

VpnResult<void> PoolSharingMesh::invalidate_peer_session(std::string_view peer) {
  return pool_->invalidate_peer_session(peer);
}

rt::Task<VpnResult<void>> PoolSharingMesh::send_routed(std::string target, std::vector<std::uint8_t> payload) {
  auto sending = pool_->send_routed(std::move(target), std::move(payload));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return VpnResult<void>();
}

rt::Task<std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>>
PoolTransferNetwork::send_live_session(std::string own, std::string peer, std::vector<std::uint8_t> payload) {
  using korvane_client_lib::file_transfer::NetworkSendError;
  // The pool sends as its own identity, the only one the engine is started with.
  (void)own;
  auto sending = pool_->send_routed(std::move(peer), std::move(payload));
  auto sent = co_await std::move(sending);
  // The transfer engine has its own error type, so the pool's error crosses over as text and its
  // kind is not kept.
  if (!sent) co_return std::unexpected(NetworkSendError::send(to_string(sent.error())));
  co_return std::expected<void, NetworkSendError>();
}

// Unlike send_live_session, the identity given here is used: the engine looks the rate up by it.
std::optional<std::uint64_t> PoolTransferNetwork::assigned_upload_rate(std::string_view own) const {
  return pool_->engine()->assigned_upload_rate(own);
}

}  // namespace mesh_vpn::home_runtime
