#include "korvane_client_lib/network/receiver/messages.hpp"

#include <algorithm>

#include "korvane_client_lib/client/received_work.hpp"
#include "korvane_client_lib/network/identity_preview.hpp"
#include "korvane_client_lib/network/peer_sessions/control.hpp"
#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "platform/log.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace korvane_client_lib::network::receiver {

namespace messages_detail {

using relay_lib::metrics::receive_phases::ReceivePhase;
using relay_lib::metrics::receive_phases::ReceivePhaseCounters;
using relay_lib::metrics::receive_phases::ReceivePhaseGuard;

// A relay sends frames as often as it likes.
constexpr auto REFUSAL_LOG_INTERVAL = std::chrono::seconds(1);

void count(ReceivePhaseGuard* phase, std::uint64_t ReceivePhaseCounters::*counter) {
  if (phase != nullptr) phase->add(counter, 1);
}

// For a sampled envelope of a traced stream: the stream's stages, then the envelope's own.
void trace_envelope_parsed(const diagnostics::StreamDiagnostic& diagnostic, std::span<const std::uint8_t, 32> digest,
                           std::uint64_t member_index, std::uint64_t encoded_bytes) {
  namespace packet_path = relay_lib::telemetry::packet_path;
  const auto sampled = packet_path::sampled_block(digest);
  if (!sampled) return;
  const auto grant = packet_path::record();
  if (!grant) return;
  diagnostic.emit(digest, member_index);
  const auto emitted = packet_path::capture_time();
  const std::string block_digest = packet_path::to_string(*sampled);
  std::vector<platform::log::Field> fields{{"trace_sequence", grant->trace_sequence}, {"trace_us", grant->trace_us}};
  if (emitted) fields.emplace_back("emitted_trace_us", *emitted);
  fields.emplace_back("stage", diagnostics::STAGE_ENVELOPE_PARSED);
  fields.emplace_back("block_digest", block_digest);
  fields.emplace_back("stable_connection_id", diagnostic.stable_connection_id);
  fields.emplace_back("stream_id", diagnostic.stream_id);
  fields.emplace_back("member_index", member_index);
  fields.emplace_back("encoded_bytes", encoded_bytes);
  fields.emplace_back("accepted_trace_us", diagnostic.accepted_trace_us);
  if (diagnostic.read_started_trace_us) fields.emplace_back("read_started_trace_us", *diagnostic.read_started_trace_us);
  if (diagnostic.read_completed_trace_us) {
    fields.emplace_back("read_completed_trace_us", *diagnostic.read_completed_trace_us);
  }
  platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "",
                       std::span<const platform::log::Field>(fields));
}

// Whether the message, classified now, would reach its proof-of-work check: every other
// check of its verification passes when the proof is taken as valid.
bool worth_checking(const PreparedMessage& message, ReceiveHost& engine, const ReceiveConnection& connection) {
  if (!message.session || !message.costly_proof) return false;
  relay_lib::pow::CheckedProof provisional = *message.costly_proof;
  provisional.valid = true;
  const platform::ByteView bytes = message.bytes();
  if (*message.session) {
    const auto& session = **message.session;
    if (const auto& target = session.target()) {
      if (auto state = engine.identity_receive_state(*connection.identity_views, *target)) {
        const auto access = state->live_sender_access ? state->live_sender_access : engine.default_access();
        return state->view.client.verify_session_envelope(session, *access, bytes.size(), &provisional).has_value();
      }
    }
  }
  return relay_lib::api::Packager::unpack_verified_within(
             bytes, client::received_pow_ceiling(connection.client), &provisional)
      .has_value();
}

bool is_relay_event(std::uint16_t cmd) {
  return cmd == relay_lib::commands::PEER_JOINED || cmd == relay_lib::commands::PEER_LEFT ||
         cmd == relay_lib::commands::PEER_RECONNECTED || cmd == relay_lib::commands::RELAY_ERROR;
}

bool apply_peer_session_control(const relay_lib::api::VerifiedUnpackedData& envelope, ReceiveHost& engine,
                                const ReceiveConnection& connection) {
  const auto& fields = envelope.fields;
  if (!fields.target) {
    engine.notify_peer_log("SESSION DROP: control target is missing");
    return true;
  }
  const std::string target(*fields.target);
  auto state = engine.identity_receive_state(*connection.identity_views, target);
  if (!state) {
    engine.notify_peer_log("SESSION DROP: control target is not registered");
    return true;
  }
  auto slot = engine.receiver_identity(target);
  if (!slot || slot->peer_sessions.get() != state->view.peer_sessions.get()) {
    engine.notify_peer_log("SESSION DROP: control identity changed");
    return true;
  }
  const auto access = state->live_sender_access ? state->live_sender_access : engine.default_access();
  auto handled = state->view.client.handle_peer_session_control(envelope, *access);
  const std::string sender(fields.pub_key);
  if (!handled) {
    engine.notify_peer_log("SESSION DROP: control rejected: " + handled.error().text());
  } else if (!*handled) {
    peer_sessions::settle_peer_session_attempt(engine.peer_session_host(), target, sender);
  } else if (!peer_sessions::spawn_peer_session_response(engine.peer_session_host(), target, sender,
                                                         state->view.peer_sessions, std::move(**handled))) {
    engine.notify_peer_log("SESSION DROP: response capacity exhausted");
  }
  return true;
}

void apply_bandwidth_update(const relay_lib::api::VerifiedUnpackedData& envelope, platform::ByteView message,
                            ReceiveHost& engine, const ReceiveConnection& connection,
                            const std::optional<std::string>& relay, const relay_lib::pow::CheckedProof* proof) {
  const auto& fields = envelope.fields;
  std::optional<RelayClient> client;
  if (fields.target) client = engine.current_identity_client(*connection.identity_views, *fields.target);
  const bool from_relay = relay.has_value() && fields.pub_key == *relay;
  if (!from_relay || fields.ttl || fields.circuit_hop || fields.circuit_proof || !client) {
    engine.notify_peer_log("SECURITY: invalid relay bandwidth update origin or target");
    return;
  }
  auto before = client->current_bandwidth_assignment();
  if (auto applied = client->apply_signed_bandwidth_update(message, proof); !applied) {
    engine.notify_peer_log("SECURITY: rejected relay bandwidth update: " + applied.error().text());
    return;
  }
  auto after = client->current_bandwidth_assignment();
  const bool changed = before.has_value() != after.has_value() || (before && after && *before != *after);
  if (!changed) return;
  if (auto notified = engine.report_bandwidth_assignment(*fields.target, *client); !notified) {
    engine.notify_peer_log("Authenticated bandwidth state unavailable: " + notified.error());
  }
}

}  // namespace messages_detail

bool sender_allowed(const AccessController& access, std::string_view sender) {
  const bool allow = access.pub_key_whitelist_enabled();
  const bool deny = access.pub_key_blacklist_enabled();
  if (!allow && !deny) return true;
  return access.pub_key_allowed(sender);
}

std::string sender_preview(std::string_view identity) { return std::string(identity_preview(identity)); }

bool apply_immediate_control(const relay_lib::api::VerifiedUnpackedData& envelope, platform::ByteView message,
                             ReceiveHost& engine, const ReceiveConnection& connection,
                             const relay_lib::pow::CheckedProof* proof) {
  using namespace messages_detail;
  const auto& fields = envelope.fields;
  if (!fields.cmd) return false;
  const std::uint16_t cmd = *fields.cmd;
  // Peer-session control is judged by the target identity's own access controller.
  if (cmd == relay_lib::commands::PEER_SESSION_CONTROL)
    return apply_peer_session_control(envelope, engine, connection);
  if (cmd != relay_lib::commands::BANDWIDTH_UPDATE && cmd != relay_lib::commands::CIRCUIT_SETUP &&
      !is_relay_event(cmd))
    return false;
  if (!sender_allowed(*engine.default_access(), fields.pub_key)) {
    engine.notify_peer_log("SECURITY: sender denied by access policy");
    return true;
  }
  const std::optional<std::string> relay = connection.client.relay_identity()->get();
  if (cmd == relay_lib::commands::BANDWIDTH_UPDATE) {
    apply_bandwidth_update(envelope, message, engine, connection, relay, proof);
    return true;
  }
  if (cmd == relay_lib::commands::CIRCUIT_SETUP) {
    if (fields.circuit_proof && engine.peer_session_host().circuit_manager()->check_verification_response(fields.data, *fields.circuit_proof)) {
      engine.notify_peer_log("Relay DISCOVERY: endpoint-authenticated circuit verification from " +
                        sender_preview(fields.pub_key));
    } else {
      engine.notify_peer_log("SECURITY: rejected circuit verification response");
    }
    return true;
  }
  const bool routed = fields.target || fields.ttl || fields.circuit_hop || fields.circuit_proof;
  std::optional<std::string_view> relay_view;
  if (relay) relay_view = *relay;
  return engine.handle_control_cmd(RelayControlEvent{cmd, fields.data, fields.pub_key, relay_view, routed});
}

bool PreparedFrame::has_costly_proofs() const {
  return std::any_of(messages.begin(), messages.end(),
                     [](const PreparedMessage& message) { return message.costly_proof.has_value(); });
}

PreparedFrame prepare_messages(std::span<const platform::ByteView> messages, const ReceiveConnection& connection) {
  PreparedFrame frame;
  frame.messages.reserve(messages.size());
  for (const platform::ByteView message : messages) {
    PreparedMessage& prepared = frame.messages.emplace_back();
    prepared.wire = message;
    if (connection.payload_cipher) {
      if (auto decrypted = connection.payload_cipher->decrypt(message)) prepared.plaintext = std::move(*decrypted);
    }
    const platform::ByteView bytes = prepared.bytes();
    prepared.session = relay_lib::api::SessionEnvelopeRef::from_bytes(bytes);
    if (!prepared.session) continue;
    std::optional<platform::ByteView> block_bytes;
    if (*prepared.session) {
      block_bytes = (*prepared.session)->block();
    } else if (auto fields = relay_lib::api::SerializedDataRef::from_bytes(bytes)) {
      block_bytes = fields->data;
    }
    if (!block_bytes) continue;
    if (auto block = relay_lib::block::BlockRef::from_bytes(*block_bytes)) prepared.costly_proof = client::costly_proof(*block);
  }
  return frame;
}

platform::runtime::Task<void> settle_costly_proofs(PreparedFrame& frame, std::weak_ptr<ReceiveHost> engine,
                                                   ReceiveConnection connection) {
  using namespace messages_detail;
  if (!frame.has_costly_proofs()) {
    frame.costly_proofs_settled = true;
    co_return;
  }
  std::vector<std::size_t> picked;
  if (const auto strong = engine.lock()) {
    for (std::size_t index = 0; index < frame.messages.size(); ++index) {
      if (frame.messages[index].costly_proof && worth_checking(frame.messages[index], *strong, connection)) {
        picked.push_back(index);
      }
    }
  }
  frame.costly_proofs_settled = true;
  if (picked.empty()) co_return;
  std::vector<relay_lib::pow::CheckedProof> proofs;
  proofs.reserve(picked.size());
  for (const std::size_t index : picked) proofs.push_back(*frame.messages[index].costly_proof);
  const std::shared_ptr<client::ProofCheckLane> lane =
      connection.proof_checks ? connection.proof_checks : client::ProofCheckLane::open();
  auto checking = lane->check(std::move(proofs));
  auto checked = co_await std::move(checking);
  for (std::size_t i = 0; i < picked.size() && i < checked.size(); ++i) {
    PreparedMessage& message = frame.messages[picked[i]];
    message.costly_proof = checked[i];
    message.proof_checked = true;
  }
}

std::vector<LegacyMessage> classify_received_messages(std::span<const platform::ByteView> messages,
                                                      ReceiveHost& engine, const ReceiveConnection& connection,
                                                      const FrameDispatch& frame,
                                                      relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase,
                                                      const LiveDispatch& live_dispatch) {
  PreparedFrame prepared = prepare_messages(messages, connection);
  return classify_prepared_messages(prepared, engine, connection, frame, phase, live_dispatch);
}

std::vector<LegacyMessage> classify_prepared_messages(PreparedFrame& prepared, ReceiveHost& engine,
                                                      const ReceiveConnection& connection, const FrameDispatch& frame,
                                                      relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase,
                                                      const LiveDispatch& live_dispatch) {
  using namespace messages_detail;
  namespace metrics = relay_lib::metrics;
  std::vector<LegacyMessage> legacy;
  LiveFrame live_frame;
  live_frame.packets.reserve(prepared.messages.size());
  for (std::size_t index = 0; index < prepared.messages.size(); ++index) {
    PreparedMessage& message = prepared.messages[index];
    const platform::ByteView bytes = message.bytes();
    const std::uint64_t length = bytes.size();
    // A costly proof is never checked here: it was answered on the proof-check lane, or the
    // message failed another check there and its proof counts as refused.
    std::optional<relay_lib::pow::CheckedProof> refused;
    const relay_lib::pow::CheckedProof* proof = nullptr;
    if (message.costly_proof) {
      if (message.proof_checked) {
        proof = &*message.costly_proof;
      } else if (prepared.costly_proofs_settled) {
        refused = *message.costly_proof;
        refused->valid = false;
        proof = &*refused;
      }
    }

    auto& session = message.session;
    if (!session) {
      engine.notify_peer_log("SESSION DROP: " + relay_lib::api::to_string(session.error()));
      count(phase, &ReceivePhaseCounters::rejected_messages);
      continue;
    }
    if (*session) {
      std::optional<IdentityReceiveState> state;
      if (const auto& target = (*session)->target()) state = engine.identity_receive_state(*connection.identity_views, *target);
      if (frame.diagnostic) {
        const auto& digest = (*session)->block_digest();
        trace_envelope_parsed(*frame.diagnostic, std::span<const std::uint8_t, 32>(digest.data(), 32), index, length);
      }
      if (state) {
        const auto access = state->live_sender_access ? state->live_sender_access : engine.default_access();
        auto verified = state->view.client.verify_session_envelope(**session, *access, length, proof);
        if (!verified) {
          engine.notify_peer_log("SESSION DROP: " + verified.error().text());
          count(phase, &ReceivePhaseCounters::rejected_messages);
          continue;
        }
        count(phase, &ReceivePhaseCounters::envelopes);
        auto admission = metrics::METRICS->start_receive_phase(ReceivePhase::ClassifiedToAdmission);
        if (admission) {
          admission->add(&ReceivePhaseCounters::envelopes, 1);
          admission->add(&ReceivePhaseCounters::encoded_bytes, length);
        }
        live_frame.packets.emplace_back(std::move(*verified), std::move(*state), std::move(admission),
                                        static_cast<std::uint32_t>(length));
        continue;
      }
      // Not for an identity received here: it goes through unpacking like a plain envelope.
    }

    auto envelope = relay_lib::api::Packager::unpack_verified_within(
        bytes, client::received_pow_ceiling(connection.client), proof);
    if (!envelope) {
      engine.notify_peer_log("SECURITY: Unpack failed (len=" + std::to_string(length) + "): " + envelope.error());
      count(phase, &ReceivePhaseCounters::rejected_messages);
      continue;
    }
    count(phase, &ReceivePhaseCounters::legacy_messages);
    if (apply_immediate_control(*envelope, bytes, engine, connection, proof)) continue;
    legacy.push_back(LegacyMessage{envelope->into_owned(), message.wire.size()});
  }

  live_frame.permit = frame.permit;
  if (auto dispatched = live_dispatch.dispatch_frame(std::move(live_frame)); !dispatched) {
    VLOG_RATE_LIMITED(platform::log::Level::Warn, messages_detail::REFUSAL_LOG_INTERVAL, MESSAGES_TARGET,
                      "Authenticated live receive dispatcher refused frame", {"reason", dispatched.error()});
  }
  return legacy;
}

}  // namespace korvane_client_lib::network::receiver
