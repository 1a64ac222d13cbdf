/*
 * Moves pairing envelopes between the pairing host and the mesh pool. Two converters translate a
 * session between the pool's form and the host's, so the session an envelope came on can be bound
 * again later. The answering coroutine binds it before the host sees the payload and again before
 * the answer leaves, then reports how the exchange ended.
 */
#include "home_runtime/pairing_transport.hpp"

#include <algorithm>
#include <utility>

namespace mesh_vpn::home_runtime {

namespace rt = platform::runtime;
using relay_lib::crypto::session::SessionRole;

// The copies write through begin() with no length check, so the descriptor's ranges must be at
// least as long as the endpoint's.
pairing::SessionDescriptor session_descriptor(const mesh::AuthenticatedEndpoint& endpoint) {
  pairing::SessionDescriptor session;
  session.expires_at = endpoint.expires_at;
  std::ranges::copy(endpoint.session_id, session.session_id.begin());
  // The role travels as its plain number; authenticated_endpoint casts it back, so it must fit in
  // one byte.
  session.binding_kind = static_cast<std::uint8_t>(endpoint.binding.role);
  std::ranges::copy(endpoint.binding.context, session.binding.begin());
  return session;
}

mesh::AuthenticatedEndpoint authenticated_endpoint(const pairing::SessionDescriptor& session) {
  mesh::AuthenticatedEndpoint endpoint;
  endpoint.expires_at = session.expires_at;
  std::ranges::copy(session.session_id, endpoint.session_id.begin());
  endpoint.binding.role = static_cast<SessionRole>(session.binding_kind);
  std::ranges::copy(session.binding, endpoint.binding.context.begin());
  return endpoint;
}

// The pool's binding is a local that ends on return, so success speaks only for the moment of the
// call.
VpnResult<void> MeshPairingTransport::bind_home_endpoint(std::string_view identity,
                                                         const pairing::SessionDescriptor& session) {
  auto bound = pool_->bind_home_endpoint(identity, authenticated_endpoint(session));
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

rt::Task<VpnResult<void>> MeshPairingTransport::send_routed(std::string identity,
                                                            std::vector<std::uint8_t> payload) {
  auto sending = pool_->send_routed(std::move(identity), std::move(payload));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return VpnResult<void>();
}

rt::Task<PairingRequestOutcome> answer_pairing_request(std::shared_ptr<pairing::PairingHost> host,
                                                       std::shared_ptr<pairing::PairingMesh> transport,
                                                       std::string sender, pairing::SessionDescriptor session,
                                                       std::vector<std::uint8_t> payload) {
  host->record_activity(sender, pairing::activity::Arrived{});
  // Binding comes before receive, so a payload from an ended session never reaches the host.
  if (!transport->bind_home_endpoint(sender, session)) {
    host->record_activity(sender, pairing::activity::Dropped{"secure session ended"});
    co_return PairingRequestOutcome::SessionEnded;
  }
  auto answer = host->receive(transport, sender, session, payload);
  if (!answer) co_return PairingRequestOutcome::Refused;
  // The session may have ended while the host worked out its answer, so the earlier binding is not
  // relied on for sending.
  if (!transport->bind_home_endpoint(sender, session)) {
    host->record_activity(sender, pairing::activity::Dropped{"secure session ended before the answer"});
    co_return PairingRequestOutcome::EndedBeforeAnswer;
  }
  auto sending = transport->send_routed(sender, std::move(*answer));
  auto sent = co_await std::move(sending);
  if (!sent) {
    host->record_activity(sender, pairing::activity::AnswerFailed{std::move(sent.error())});
    co_return PairingRequestOutcome::AnswerFailed;
  }
  co_return PairingRequestOutcome::Answered;
}

}  // namespace mesh_vpn::home_runtime
