#include "relay_lib/mining/session_packet.hpp"

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace relay_lib::mining {

namespace packet_path = telemetry::packet_path;
using PacketKind = SessionPacketError::Kind;

namespace {

// An express search on the caller's task stands in for a mining job, which would have
// suspended it: it counts as a quarter of the task's budget, so a task that packs packets in
// a loop lets the other tasks of its runtime run at least every four.
constexpr unsigned EXPRESS_SEARCH_BUDGET_UNITS = platform::runtime::TASK_BUDGET / 4;

std::unexpected<SessionPacketError> packet_failure(SessionPacketError error) {
  return std::unexpected(std::move(error));
}

// One sampled packet in sixteen is followed along its path.
void trace_envelope_built(const crypto::session::Digest& block_digest, platform::ByteView payload) {
  auto sampled = packet_path::sampled_block(block_digest);
  if (!sampled) return;
  auto grant = packet_path::record();
  if (!grant) return;
  const std::string batch_digest = to_string(packet_path::Record::fingerprint(payload));
  const std::string block = to_string(*sampled);
  platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "",
                       {{"trace_sequence", grant->trace_sequence},
                        {"trace_us", grant->trace_us},
                        {"stage", "endpoint_envelope_built"},
                        {"batch_digest", batch_digest},
                        {"block_digest", block},
                        {"plaintext_bytes", static_cast<std::uint64_t>(payload.size())}});
}

}  // namespace

const platform::runtime::JoinError* SessionPacketError::source() const {
  const auto* producer_error = producer();
  if (producer_error == nullptr || !producer_error->source) return nullptr;
  return &*producer_error->source;
}

std::string to_string(const SessionPacketError& error) {
  switch (error.kind()) {
    case PacketKind::OwnerMismatch: return "Endpoint session owner does not match the packet owner";
    case PacketKind::InvalidEndpointRole: return "Endpoint session has an invalid role";
    case PacketKind::RecipientMismatch: return "Endpoint session recipient does not match the route target";
    case PacketKind::Route: return "Session route construction failed: " + to_string(*error.route());
    case PacketKind::Authentication: return to_string(*error.authentication());
    case PacketKind::Envelope: return to_string(*error.envelope());
    case PacketKind::Producer: return to_string(*error.producer());
  }
  return "Session packet error";
}

std::string debug_string(const SessionPacketError& error) {
  switch (error.kind()) {
    case PacketKind::OwnerMismatch: return "OwnerMismatch";
    case PacketKind::InvalidEndpointRole: return "InvalidEndpointRole";
    case PacketKind::RecipientMismatch: return "RecipientMismatch";
    case PacketKind::Route: return "Route(\"" + to_string(*error.route()) + "\")";
    case PacketKind::Authentication: return "Authentication(" + debug_string(*error.authentication()) + ")";
    case PacketKind::Envelope: return "Envelope(" + debug_string(*error.envelope()) + ")";
    case PacketKind::Producer: return "Producer(" + to_string(*error.producer()) + ")";
  }
  return "Unknown";
}

std::expected<void, SessionPacketError> check_session_packet(const PreparedSessionRoute& route,
                                                             std::size_t payload) {
  if (payload > MAX_SESSION_PLAINTEXT) {
    return packet_failure(
        crypto::session::SessionAuthenticationError(crypto::PreparedCipherError::Kind::PayloadTooLarge));
  }
  // The owner's identity text is its key's: always KEY_TEXT_LEN characters.
  if (auto bound = route.first_hop_packet_size_bound(payload, crypto::KEY_TEXT_LEN); !bound) {
    return packet_failure(std::move(bound.error()));
  }
  return {};
}

std::expected<SerializedEnvelope, SessionPacketError> build_session_packet(
    const crypto::SigningKey& owner, const crypto::session::SendSession& session,
    const PreparedSessionRoute& route, platform::ByteView payload, const pow::AbandonFlag& abandon) {
  const crypto::session::SessionState& state = session.state();
  if (!(state.owner() == owner.verifying_key())) return packet_failure(PacketKind::OwnerMismatch);
  if (state.binding().role != crypto::session::SessionRole::Endpoint)
    return packet_failure(PacketKind::InvalidEndpointRole);
  if (!session.matches_recipient_identity(route.target()))
    return packet_failure(PacketKind::RecipientMismatch);
  if (payload.size() > MAX_SESSION_PLAINTEXT) {
    return packet_failure(
        crypto::session::SessionAuthenticationError(crypto::PreparedCipherError::Kind::PayloadTooLarge));
  }

  auto sealed = session.encrypt(payload);
  if (!sealed) return packet_failure(std::move(sealed.error()));
  // The session's owner is the packet's: its text is the owner key's.
  const std::string& owner_text = state.owner_text();
  auto routed = route.build(std::move(sealed->payload), owner, owner_text);
  if (!routed) return packet_failure(std::move(routed.error()));
  auto finished = std::move(**routed).mine_and_finish(abandon);
  if (!finished) return packet_failure(std::move(finished.error()));

  auto endpoint_proof =
      sealed->signer.finish(crypto::session::SessionRecordContext::endpoint(finished->block_digest));
  if (!endpoint_proof) return packet_failure(std::move(endpoint_proof.error()));
  std::vector<SessionProof> proofs = std::move(finished->hop_proofs);
  proofs.push_back(*endpoint_proof);

  auto serialized = api::SessionEnvelope::serialize_for_first_hop(owner_text, finished->block, proofs);
  if (!serialized) return packet_failure(std::move(serialized.error()));
  trace_envelope_built(finished->block_digest, payload);
  return std::move(*serialized);
}

platform::runtime::Task<std::expected<SerializedEnvelope, SessionPacketError>> pack_session_packet(
    crypto::SigningKey owner, std::shared_ptr<const crypto::session::SendSession> session,
    std::shared_ptr<const PreparedSessionRoute> route, platform::Bytes payload) {
  if (auto refused = check_session_packet(*route, payload.size()); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  // A short express search costs less than the hand-off to the blocking pool and back (two
  // thread wake-ups per packet on the live road), and a live packet must not queue behind
  // memory-hard jobs holding the budget. It runs here, on the caller's task.
  if (route->express_work(payload.size() + crypto::PAYLOAD_OVERHEAD)) {
    co_await platform::runtime::consume_budget(EXPRESS_SEARCH_BUDGET_UNITS);
    const pow::AbandonFlag never_abandoned(false);
    co_return build_session_packet(owner, *session, *route, payload, never_abandoned);
  }
  auto job = [owner = std::move(owner), session = std::move(session), route = std::move(route),
              payload = std::move(payload)](const pow::AbandonFlag& abandon) {
    return build_session_packet(owner, *session, *route, payload, abandon);
  };
  // Named rather than a temporary of the co_await expression (g++ 12 mishandles those).
  auto mining = producer::run_mining_task(std::move(job));
  co_return co_await std::move(mining);
}

}  // namespace relay_lib::mining
