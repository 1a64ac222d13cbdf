/*
 * Sorts the messages of a received frame into live session packets and legacy messages, and
 * carries out relay and session control on the way. prepare_messages decrypts and verifies without
 * applying anything; classify_prepared_messages then logs refusals, applies control and splits the
 * rest. A frame is worked through in pieces that end after an immediate control message, so that
 * its effect is in place for the messages behind it. classify_frame settles Argon2 proofs on a
 * check lane between the two steps, while classify_received_messages has them checked during
 * verification. Live packets go to the dispatcher as one frame and legacy messages return to the
 * caller.
 */
#include "network/receiver/messages.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "korvane_client_lib/client/received_work.hpp"
#include "korvane_client_lib/identity_preview.hpp"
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

// The counter is chosen by member pointer; a null phase means that nothing is being measured.
void count(ReceivePhaseGuard* phase, std::uint64_t ReceivePhaseCounters::*counter) {
  if (phase != nullptr) phase->add(counter, 1);
}

// For a sampled envelope of a traced stream: the stream's stages, then the envelope's own.
void trace_envelope_parsed(const diagnostics::StreamDiagnostic& diagnostic, std::span<const std::uint8_t, 32> digest,
                           std::uint64_t member_index, std::uint64_t encoded_bytes) {
  namespace packet_path = relay_lib::telemetry::packet_path;
  // Two gates come before any formatting: the digest must be in the sample and the recorder must
  // grant a record. Otherwise nothing is written, not even the stream's stages.
  const auto sampled = packet_path::sampled_block(digest);
  if (!sampled) return;
  const auto grant = packet_path::record();
  if (!grant) return;
  diagnostic.emit(digest, member_index);
  const auto emitted = packet_path::capture_time();
  const std::string block_digest = packet_path::to_string(*sampled);
  // Times that were not captured are left out of the record rather than written as zero.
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

bool is_relay_event(std::uint16_t cmd) {
  return cmd == relay_lib::commands::PEER_JOINED || cmd == relay_lib::commands::PEER_LEFT ||
         cmd == relay_lib::commands::PEER_RECONNECTED || cmd == relay_lib::commands::RELAY_ERROR;
}

// Must cover each command that apply_immediate_control acts on, since prepare_messages ends a
// piece at these. A command handled there but absent here would take effect only after later
// messages had been verified.
bool is_immediate_command(std::optional<std::uint16_t> cmd) {
  return cmd && (*cmd == relay_lib::commands::PEER_SESSION_CONTROL || *cmd == relay_lib::commands::BANDWIDTH_UPDATE ||
                 *cmd == relay_lib::commands::CIRCUIT_SETUP || is_relay_event(*cmd));
}

// The block's Argon2 proof, when it has one to leave pending.
std::optional<relay_lib::pow::CheckedProof> costly_proof_of(std::optional<platform::ByteView> block_bytes) {
  // Missing bytes, an unreadable block and a block without a costly proof all give nothing. No
  // proof is then left pending, and the verification itself reports what is wrong.
  if (!block_bytes) return std::nullopt;
  auto block = relay_lib::block::BlockRef::from_bytes(*block_bytes);
  if (!block) return std::nullopt;
  return client::costly_proof(*block);
}

// The proof taken as valid while the rest of the verification runs.
std::optional<relay_lib::pow::CheckedProof> provisional(const std::optional<relay_lib::pow::CheckedProof>& proof) {
  if (!proof) return std::nullopt;
  // Works on a copy: the original, not yet answered, is what later goes to the check lane.
  relay_lib::pow::CheckedProof taken = *proof;
  taken.valid = true;
  return taken;
}

// One message, verified.
void prepare_message(PreparedMessage& message, platform::ByteView wire, std::uint64_t member_index,
                     ReceiveHost& engine, const ReceiveConnection& connection, CostlyProofs costly,
                     const FrameDispatch& frame) {
  using Refused = PreparedMessage::Refused;
  using Refusal = PreparedMessage::Refusal;
  message.wire = wire;
  // A failed decryption is not an error at this point: plaintext stays unset and the parsing below
  // judges whatever bytes() gives.
  if (connection.payload_cipher) {
    if (auto decrypted = connection.payload_cipher->decrypt(wire)) message.plaintext = std::move(*decrypted);
  }
  const platform::ByteView bytes = message.bytes();
  const std::uint64_t length = bytes.size();
  const bool pending = costly == CostlyProofs::Pending;

  // Three outcomes: an error for a malformed session envelope, an empty value for bytes that are
  // not one, and the envelope itself.
  auto session = relay_lib::api::SessionEnvelopeRef::from_bytes(bytes);
  if (!session) {
    message.outcome = Refused{Refusal::SessionParse, relay_lib::api::to_string(session.error())};
    return;
  }
  if (*session) {
    // Stays empty when the envelope names no target or the target has no receive state on this
    // connection; the message then goes on to plain unpacking.
    std::optional<IdentityReceiveState> state;
    if (const auto& target = (*session)->target()) state = engine.identity_receive_state(*connection.identity_views, *target);
    // Traced before verification, so a sampled envelope shows up even if it is refused afterwards.
    if (frame.diagnostic) {
      const auto& digest = (*session)->block_digest();
      trace_envelope_parsed(*frame.diagnostic, std::span<const std::uint8_t, 32>(digest.data(), 32), member_index,
                            length);
    }
    if (state) {
      // The identity's own controller goes before the host's default. The choice is kept in the
      // Live outcome, so a repeated verification is judged by the same rules.
      auto access = state->live_sender_access ? state->live_sender_access : engine.default_access();
      // Filled only in pending mode. Otherwise a null pointer is passed on and the verification
      // checks the proof itself.
      std::optional<relay_lib::pow::CheckedProof> proof;
      if (pending) proof = costly_proof_of((*session)->block());
      const auto taken = provisional(proof);
      auto verified = state->view.client.verify_session_envelope(**session, *access, length, taken ? &*taken : nullptr);
      if (!verified) {
        message.outcome = Refused{Refusal::SessionVerification, verified.error().text()};
        return;
      }
      // Stores the proof as it was found, not the copy marked valid, so the outcome below stands
      // only until the proof is answered.
      message.costly_proof = proof;
      message.outcome = PreparedMessage::Live{std::move(*verified), std::move(*state), std::move(access)};
      return;
    }
    // Not for an identity received here: it goes through unpacking like a plain envelope.
  }

  // The plain path handles its proof the same way, but reads the block from the serialized
  // envelope's data field.
  std::optional<relay_lib::pow::CheckedProof> proof;
  if (pending) {
    if (auto fields = relay_lib::api::SerializedDataRef::from_bytes(bytes)) proof = costly_proof_of(fields->data);
  }
  const auto taken = provisional(proof);
  auto envelope = relay_lib::api::Packager::unpack_verified_within(
      bytes, client::received_pow_ceiling(connection.client), taken ? &*taken : nullptr);
  if (!envelope) {
    message.outcome = Refused{Refusal::Unpack, relay_lib::api::to_string(envelope.error())};
    return;
  }
  message.costly_proof = proof;
  message.outcome = std::move(*envelope);
}

// The error a message's verification gives once its proof is known not to hold: the
// verification again, with that answer, which ends at the proof before any decryption.
std::string refused_proof_error(const PreparedMessage& message, const ReceiveConnection& connection) {
  // Needs costly_proof to be set and already marked invalid; answer_proof sees to both.
  const relay_lib::pow::CheckedProof& answer = *message.costly_proof;
  const platform::ByteView bytes = message.bytes();
  // Same bytes, access controller and length as the first time, so the proof's answer is the only
  // input that differs.
  if (const auto* live = std::get_if<PreparedMessage::Live>(&message.outcome)) {
    auto session = relay_lib::api::SessionEnvelopeRef::from_bytes(bytes);  // it parsed when it was verified
    assert(session && *session);
    if (!session || !*session) return {};
    auto again = live->state.view.client.verify_session_envelope(**session, *live->access, bytes.size(), &answer);
    assert(!again);
    return again ? std::string() : again.error().text();
  }
  auto again = relay_lib::api::Packager::unpack_verified_within(bytes, client::received_pow_ceiling(connection.client),
                                                                &answer);
  assert(!again);
  return again ? std::string() : relay_lib::api::to_string(again.error());
}

// Records the answer to a message's pending proof; one that does not hold refuses it.
void answer_proof(PreparedMessage& message, bool valid, const ReceiveConnection& connection) {
  // Call only for a message that carries a costly proof, since the optional is read without a
  // check.
  message.costly_proof->valid = valid;
  message.proof_checked = true;
  if (valid) return;
  // Chosen while the outcome still tells a session message from a plain one.
  const auto refusal = std::holds_alternative<PreparedMessage::Live>(message.outcome)
                           ? PreparedMessage::Refusal::SessionVerification
                           : PreparedMessage::Refusal::Unpack;
  // Must come before the assignment: it reads the client state and access controller in the Live
  // outcome, which the refusal overwrites.
  std::string error = refused_proof_error(message, connection);
  message.outcome = PreparedMessage::Refused{refusal, std::move(error)};
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  // The first piece is taken over whole; for a frame with a single piece no element is moved one
  // by one.
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  std::move(from.begin(), from.end(), std::back_inserter(to));
}

// Returns true on every path: a control message that is refused is logged and used up, and never
// falls through to the legacy messages.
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
  // The connection's view of the identity may lag behind the host's registration. Both must share
  // the same session manager, or the control would act on a replaced identity.
  auto slot = engine.receiver_identity(target);
  if (!slot || slot->peer_sessions.get() != state->view.peer_sessions.get()) {
    engine.notify_peer_log("SESSION DROP: control identity changed");
    return true;
  }
  const auto access = state->live_sender_access ? state->live_sender_access : engine.default_access();
  // An error means the control was rejected, an empty value that no reply is due and the attempt
  // can be settled, and a filled value is the response to send.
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
  // Stays empty without a target or without a current client for it, which the check below treats
  // as invalid.
  std::optional<RelayClient> client;
  if (fields.target) client = engine.current_identity_client(*connection.identity_views, *fields.target);
  const bool from_relay = relay.has_value() && fields.pub_key == *relay;
  // The update must be signed by the connected relay itself and carry no time to live, circuit hop
  // or circuit proof. With the relay identity unknown, from_relay is false and the update is
  // refused.
  if (!from_relay || fields.ttl || fields.circuit_hop || fields.circuit_proof || !client) {
    engine.notify_peer_log("SECURITY: invalid relay bandwidth update origin or target");
    return;
  }
  auto before = client->current_bandwidth_assignment();
  // Gets the raw message rather than the parsed envelope, along with the proof's answer when one
  // is known.
  if (auto applied = client->apply_signed_bandwidth_update(message, proof); !applied) {
    engine.notify_peer_log("SECURITY: rejected relay bandwidth update: " + applied.error().text());
    return;
  }
  auto after = client->current_bandwidth_assignment();
  // Changed when only one side has a value, or when both have one and they differ. From none to
  // some is reported; the same assignment sent twice is not.
  const bool changed = before.has_value() != after.has_value() || (before && after && *before != *after);
  if (!changed) return;
  // The target can be read without a check here: a client was found only because a target was
  // present.
  if (auto notified = engine.report_bandwidth_assignment(*fields.target, *client); !notified) {
    engine.notify_peer_log("Authenticated bandwidth state unavailable: " + notified.error().text());
  }
}

}  // namespace messages_detail

// With neither list switched on everyone may send; once either one is on, the controller's
// combined answer decides.
bool sender_allowed(const AccessController& access, std::string_view sender) {
  const bool allow = access.pub_key_whitelist_enabled();
  const bool deny = access.pub_key_blacklist_enabled();
  if (!allow && !deny) return true;
  return access.pub_key_allowed(sender);
}

std::string sender_preview(std::string_view identity) { return std::string(identity_preview(identity)); }

// True means the message is used up, whether applied or refused; false leaves it to the caller,
// which keeps it as a legacy message.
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
  // These commands concern the connection rather than one identity, so the host's default
  // controller judges them. A denied sender's message is still used up.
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
    // A response without a circuit proof is rejected before the circuit manager is asked.
    if (fields.circuit_proof && engine.peer_session_host().circuit_manager()->check_verification_response(fields.data, *fields.circuit_proof)) {
      engine.notify_peer_log("Relay DISCOVERY: endpoint-authenticated circuit verification from " +
                        sender_preview(fields.pub_key));
    } else {
      engine.notify_peer_log("SECURITY: rejected circuit verification response");
    }
    return true;
  }
  // One routing field is enough to mark the event as routed; the handler receives this along with
  // the relay's identity.
  const bool routed = fields.target || fields.ttl || fields.circuit_hop || fields.circuit_proof;
  // Views the local string above, so it is valid only until this function returns.
  std::optional<std::string_view> relay_view;
  if (relay) relay_view = *relay;
  return engine.handle_control_cmd(RelayControlEvent{cmd, fields.data, fields.pub_key, relay_view, routed});
}

bool PreparedFrame::has_pending_proofs() const {
  return std::any_of(messages.begin(), messages.end(),
                     [](const PreparedMessage& message) { return message.proof_pending(); });
}

// May return fewer messages than it was given, so callers must advance by the size of the result.
// With five messages and an immediate control message third, it returns three and the next call
// starts at index 3.
PreparedFrame prepare_messages(std::span<const platform::ByteView> messages, ReceiveHost& engine,
                               const ReceiveConnection& connection, CostlyProofs costly, const FrameDispatch& frame,
                               std::size_t first_index) {
  using namespace messages_detail;
  PreparedFrame prepared;
  // The verified envelopes view the plaintexts: the vector never moves them.
  prepared.messages.reserve(messages.size());
  for (const platform::ByteView wire : messages) {
    PreparedMessage& message = prepared.messages.emplace_back();
    // Gives the position in the whole frame, not in the piece: the first message of a piece with
    // first_index 3 gets 3 + 1 - 1 = 3.
    prepare_message(message, wire, first_index + prepared.messages.size() - 1, engine, connection, costly, frame);
    // Immediate control takes effect before the next message is verified.
    const auto* envelope = std::get_if<relay_lib::api::VerifiedUnpackedData>(&message.outcome);
    // Ends the piece even when this message's proof is still pending; it is settled and classified
    // before the next piece is prepared. Live and refused messages do not end a piece.
    if (envelope && is_immediate_command(envelope->fields.cmd)) break;
  }
  return prepared;
}

// The connection is copied into the task so that it stays valid across the wait. The frame is only
// borrowed and must outlive it.
platform::runtime::Task<void> settle_costly_proofs(PreparedFrame& frame, ReceiveConnection connection) {
  using namespace messages_detail;
  // Maps answers back to messages. With proofs pending at indices 1 and 3, picked holds 1 and 3,
  // and the second answer belongs to message 3.
  std::vector<std::size_t> picked;
  std::vector<relay_lib::pow::CheckedProof> proofs;
  for (std::size_t index = 0; index < frame.messages.size(); ++index) {
    if (!frame.messages[index].proof_pending()) continue;
    picked.push_back(index);
    proofs.push_back(*frame.messages[index].costly_proof);
  }
  if (picked.empty()) co_return;
  // Uses the connection's shared lane when there is one, or else opens one for this call.
  const std::shared_ptr<client::ProofCheckLane> lane =
      connection.proof_checks ? connection.proof_checks : client::ProofCheckLane::open();
  auto checking = lane->check(std::move(proofs));
  auto checked = co_await std::move(checking);
  for (std::size_t i = 0; i < picked.size(); ++i) {
    PreparedMessage& message = frame.messages[picked[i]];
    // The lane answers every proof; one it did not answer counts as refused.
    answer_proof(message, i < checked.size() && checked[i].valid, connection);
  }
}

// The step with side effects: it logs, counts and applies control in frame order, and moves the
// verified contents out of the frame.
ClassifiedMessages classify_prepared_messages(PreparedFrame& frame, ReceiveHost& engine,
                                              const ReceiveConnection& connection,
                                              relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase) {
  using namespace messages_detail;
  namespace metrics = relay_lib::metrics;
  using Refusal = PreparedMessage::Refusal;
  ClassifiedMessages classified;
  classified.live.reserve(frame.messages.size());
  for (PreparedMessage& message : frame.messages) {
    const std::uint64_t length = message.bytes().size();
    // Never answered: it counts as refused, and its message with it.
    if (message.proof_pending()) answer_proof(message, false, connection);
    if (auto* refused = std::get_if<PreparedMessage::Refused>(&message.outcome)) {
      // One call each, so that each kind of refusal keeps a limit of its own.
      switch (refused->refusal) {
        case Refusal::SessionParse: engine.notify_peer_log("SESSION DROP: " + refused->error); break;
        case Refusal::SessionVerification: engine.notify_peer_log("SESSION DROP: " + refused->error); break;
        case Refusal::Unpack:
          engine.notify_peer_log("SECURITY: Unpack failed (len=" + std::to_string(length) + "): " + refused->error);
          break;
      }
      count(phase, &ReceivePhaseCounters::rejected_messages);
      continue;
    }
    if (auto* live = std::get_if<PreparedMessage::Live>(&message.outcome)) {
      count(phase, &ReceivePhaseCounters::envelopes);
      // Present only when this phase is being measured. It moves along with the packet, so the
      // measurement goes on after this function returns.
      auto admission = metrics::METRICS->start_receive_phase(ReceivePhase::ClassifiedToAdmission);
      if (admission) {
        admission->add(&ReceivePhaseCounters::envelopes, 1);
        admission->add(&ReceivePhaseCounters::encoded_bytes, length);
      }
      classified.live.emplace_back(std::move(live->packet), std::move(live->state), std::move(admission),
                                   static_cast<std::uint32_t>(length));
      continue;
    }
    auto& envelope = std::get<relay_lib::api::VerifiedUnpackedData>(message.outcome);
    count(phase, &ReceivePhaseCounters::legacy_messages);
    // Set only when a check lane answered the proof; null tells the control handler that there is
    // no answer to reuse.
    const relay_lib::pow::CheckedProof* proof = message.proof_checked ? &*message.costly_proof : nullptr;
    if (apply_immediate_control(envelope, message.bytes(), engine, connection, proof)) continue;
    // Made into an owned copy because the envelope views bytes that go away with the frame. The
    // size kept is that of the message as received, before decryption.
    classified.legacy.push_back(LegacyMessage{envelope.into_owned(), message.wire.size()});
  }
  return classified;
}

// Also runs for a frame with no live packets. A refused frame is not tried again here: the packets
// have been moved into it, and only a rate-limited warning remains.
void dispatch_live_packets(std::vector<ClassifiedPacket> packets, const FrameDispatch& frame,
                           const LiveDispatch& live_dispatch) {
  LiveFrame live_frame{std::move(packets), frame.permit};
  if (auto dispatched = live_dispatch.dispatch_frame(std::move(live_frame)); !dispatched) {
    VLOG_RATE_LIMITED(platform::log::Level::Warn, messages_detail::REFUSAL_LOG_INTERVAL, MESSAGES_TARGET,
                      "Authenticated live receive dispatcher refused frame", {"reason", dispatched.error()});
  }
}

// Holds the host only weakly and locks it for short stretches, so waiting for proofs does not keep
// it alive. If the host goes away, the result is empty and live packets already collected are not
// dispatched.
platform::runtime::Task<std::vector<LegacyMessage>> classify_frame(
    std::span<const platform::ByteView> messages, const std::weak_ptr<ReceiveHost>& engine,
    const ReceiveConnection& connection, const FrameDispatch& frame,
    relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase, const LiveDispatch& live_dispatch, std::mutex& turn) {
  ClassifiedMessages classified;
  for (std::size_t next = 0; next < messages.size();) {
    PreparedFrame prepared;
    // The strong reference ends with this block, before the wait below.
    if (const auto strong = engine.lock()) {
      prepared = prepare_messages(messages.subspan(next), *strong, connection, CostlyProofs::Pending, frame, next);
    } else {
      co_return std::vector<LegacyMessage>();
    }
    // Moves on by at least one, since a non-empty span yields at least one prepared message; that
    // is what ends the loop.
    next += prepared.messages.size();
    if (prepared.has_pending_proofs()) {
      auto settling = settle_costly_proofs(prepared, connection);
      co_await std::move(settling);
    }
    // Locked anew, because the host may have gone away while the proofs were being checked.
    const auto strong = engine.lock();
    if (!strong) co_return std::vector<LegacyMessage>();
    ClassifiedMessages piece;
    {
      // Held only for the classification and never across a wait, so a frame waiting for its
      // proofs does not hold up others. Frames sharing this lock are therefore applied in the
      // order they get here, not necessarily the order they arrived.
      std::lock_guard one_at_a_time(turn);
      piece = classify_prepared_messages(prepared, *strong, connection, phase);
    }
    messages_detail::append(classified.live, std::move(piece.live));
    messages_detail::append(classified.legacy, std::move(piece.legacy));
  }
  // Done once after the last piece, so live packets from all pieces travel together under the
  // frame's permit.
  dispatch_live_packets(std::move(classified.live), frame, live_dispatch);
  // The explicit move is needed: a member of a local object is not moved implicitly on return and
  // would be copied.
  co_return std::move(classified.legacy);
}

// The variant without waits: the same pieces and the same order within a frame, but it takes no
// lock of its own.
std::vector<LegacyMessage> classify_received_messages(std::span<const platform::ByteView> messages,
                                                      ReceiveHost& engine, const ReceiveConnection& connection,
                                                      const FrameDispatch& frame,
                                                      relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase,
                                                      const LiveDispatch& live_dispatch) {
  ClassifiedMessages classified;
  for (std::size_t next = 0; next < messages.size();) {
    // In this mode no proof is left pending, so classification can follow at once.
    PreparedFrame prepared = prepare_messages(messages.subspan(next), engine, connection,
                                              CostlyProofs::CheckedWhereRead, frame, next);
    next += prepared.messages.size();
    ClassifiedMessages piece = classify_prepared_messages(prepared, engine, connection, phase);
    messages_detail::append(classified.live, std::move(piece.live));
    messages_detail::append(classified.legacy, std::move(piece.legacy));
  }
  dispatch_live_packets(std::move(classified.live), frame, live_dispatch);
  return std::move(classified.legacy);
}

}  // namespace korvane_client_lib::network::receiver
