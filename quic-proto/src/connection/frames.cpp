// Frames of 0-RTT and 1-RTT packets, and migration to a new remote address.

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

namespace frames_detail {

// Stream limits above this cannot be expressed as stream ids (RFC 9000 §19.11).
constexpr std::uint64_t MAX_STREAM_COUNT = std::uint64_t{1} << 60;
// Retirements owed to the peer at most; more means a peer is making us queue without end.
constexpr std::size_t MAX_QUEUED_RETIREMENTS = 50;
// Upper bound on the limit that on_cid_retirement gets when the peer retires one of our
// identifiers: a peer that announced an active_connection_id_limit of 100 counts as 8, one that
// announced 4 stays at 4.
constexpr std::uint64_t MAX_ACTIVE_CIDS = 8;
// ACK_FREQUENCY may not ask for less than the timer granularity (our min_ack_delay).
constexpr std::uint64_t MIN_REQUESTED_ACK_DELAY_MICROS = 1'000;
// A larger request is held to the largest max_ack_delay a peer may announce (2^14 ms,
// RFC 9000 §18.2), so the delayed-ACK timer always fires.
constexpr std::uint64_t MAX_REQUESTED_ACK_DELAY_MICROS = (std::uint64_t{1} << 14) * 1'000;

std::size_t dir_index(Dir dir) { return static_cast<std::size_t>(dir); }

// Takes the error by value, so a freshly made TransportError can be tagged with the offending
// frame's type within one expression.
TransportError with_frame(TransportError error, FrameType type) {
  error.frame = type;
  return error;
}

// The level check comes first so that no strings are built when tracing is off. CRYPTO, STREAM and
// DATAGRAM frames log their lengths instead of going through debug_string.
void log_frame(const frame::Frame& frame) {
  if (!platform::log::enabled(LOG_TARGET, platform::log::Level::Trace)) return;
  if (const auto* crypto = frame.get_if<frame::Crypto>()) {
    VLOG_TRACE(LOG_TARGET, "got crypto frame", {"offset", crypto->offset}, {"len", crypto->data.size()});
  } else if (const auto* stream = frame.get_if<frame::Stream>()) {
    VLOG_TRACE(LOG_TARGET, "got stream frame", {"id", to_string(stream->id)}, {"offset", stream->offset},
               {"len", stream->data.size()}, {"fin", stream->fin});
  } else if (const auto* datagram = frame.get_if<frame::Datagram>()) {
    VLOG_TRACE(LOG_TARGET, "got datagram frame", {"len", datagram->data.size()});
  } else {
    VLOG_TRACE(LOG_TARGET, "got frame " + frame::debug_string(frame));
  }
}

}  // namespace frames_detail

// Runs the frames of one packet in order, then does the work that needs the whole packet:
// acknowledgement, stream credit, a CLOSE and migration. An error returns at once, so the frames
// before it have taken effect while the packet itself is never noted for acknowledgement.
std::expected<void, TransportError> Connection::process_payload(Instant now, const SocketAddress& remote,
                                                                std::uint64_t number, bool is_0rtt,
                                                                platform::Bytes payload) {
  // Must be read before payload is moved into the iterator. The stream and crypto buffers are
  // given this length along with each frame's data.
  const std::size_t payload_len = payload.size();
  auto frames = frame::Iter::make(std::move(payload));
  if (!frames) return std::unexpected(std::move(frames.error()));
  bool ack_eliciting = false;
  // Holds until the first non-probing frame clears it. Padding is skipped before that test, so it
  // neither makes a packet ack-eliciting nor lets it start a migration.
  bool is_probing_packet = true;
  std::optional<frame::Close> close;
  while (auto item = frames->next_skipping_padding()) {
    if (!*item) return std::unexpected(frame::to_transport_error(item->error()));
    const frame::Frame& frame = **item;
    if (frame.get_if<frame::Padding>() != nullptr) continue;
    stats_.frames_received.record(frame);
    frames_detail::log_frame(frame);
    const auto* close_frame = frame.get_if<frame::Close>();
    if (is_0rtt && (frame.get_if<frame::Crypto>() != nullptr ||
                    (close_frame != nullptr && std::holds_alternative<frame::ApplicationClose>(*close_frame)))) {
      return std::unexpected(
          frames_detail::with_frame(TransportError::PROTOCOL_VIOLATION("illegal frame type in 0-RTT"), frame.ty()));
    }
    ack_eliciting = ack_eliciting || frame.is_ack_eliciting();
    is_probing_packet = is_probing_packet && frame.is_probing();
    // A CLOSE is only remembered here: the remaining frames are still handled and the packet still
    // counts for acknowledgement before the state changes. If a packet holds several, the last one
    // wins.
    if (close_frame != nullptr) {
      close = *close_frame;
      continue;
    }
    if (auto handled = process_frame(now, remote, number, payload_len, frame); !handled) return handled;
  }

  auto& data = space_mut(SpaceId::Data);
  // A true result asks for a delayed ACK, so the timer is armed for now plus the current
  // max_ack_delay. A sum that overflows becomes Instant::max() rather than wrapping into the past.
  if (data.pending_acks.packet_received(now, number, ack_eliciting, data.dedup)) {
    timers_.set(Timer::MaxAckDelay,
                congestion::checked_add(now, ack_frequency_.max_ack_delay()).value_or(Instant::max()));
  }

  // New stream credit is announced in batches, not for each stream that ends. With 100 configured
  // streams the threshold is 100 / 8 = 12: 12 owed streams wait, the 13th queues MAX_STREAMS.
  // Below 8 configured streams the threshold is 0, so a single owed stream is announced at once.
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    const std::uint64_t owed = congestion::sat_sub(streams_.peer_stream_limit(dir), streams_.announced_peer_limit(dir));
    const std::uint64_t configured = dir == Dir::Bi ? config_->max_concurrent_bidi_streams().into_inner()
                                                    : config_->max_concurrent_uni_streams().into_inner();
    if (owed > configured / 8) data.pending.max_stream_id[frames_detail::dir_index(dir)] = true;
  }

  // The remembered CLOSE takes effect after the acknowledgement and credit steps, with the peer's
  // reason kept in error_.
  if (close) {
    error_ = ConnectionError::from_close(*close);
    state_.value = state::Draining{};
    close_ = true;
  }

  // Only the highest-numbered packet may move the connection. If packet 10 from a new address has
  // caused a migration, packet 9 arriving late from the old address fails the number test and does
  // not move it back. A packet of probing frames alone tests a path without switching to it.
  if (remote != path_.remote && !is_probing_packet && number == data.largest_received_packet) {
    migrate(now, remote);
    // Has to follow migrate, which stores the identifier still active for the previous path.
    // Switching to another one keeps an observer from linking the two paths by a shared connection
    // id.
    update_rem_cid();
    spin_ = false;
  }
  return {};
}

// Handles one frame in the Data space. Each branch returns, so a frame is handled by one branch at
// most; process_payload keeps PADDING and CLOSE to itself, and a type without a branch is accepted
// unchanged at the end.
std::expected<void, TransportError> Connection::process_frame(Instant now, const SocketAddress& remote,
                                                               std::uint64_t number, std::size_t payload_len,
                                                               const frame::Frame& frame) {
  auto& data = space_mut(SpaceId::Data);
  if (frame.get_if<frame::Ping>() != nullptr) return {};
  if (const auto* ack = frame.get_if<frame::Ack>()) {
    if (auto acked = on_ack_received(now, SpaceId::Data, *ack); !acked) return acked;
    // The first ACK that reaches a packet sent under the current keys starts the waiting time that
    // force_key_update checks. With key_update_first_pn_ at 500, a largest of 499 changes nothing
    // and 500 records now; later ACKs leave the recorded time alone. This runs only once
    // on_ack_received has accepted the ACK.
    if (key_update_first_pn_ && !key_update_acked_at_ && ack->largest >= *key_update_first_pn_) {
      key_update_acked_at_ = now;
    }
    return {};
  }
  if (const auto* reset = frame.get_if<frame::ResetStream>()) {
    auto hint = streams_.received_reset(*reset);
    if (!hint) return std::unexpected(std::move(hint.error()));
    // A true hint means that enough connection-level credit was freed to be worth a MAX_DATA. The
    // stream itself needs no more credit after its reset, so a queued MAX_STREAM_DATA for it is
    // dropped.
    if (*hint) data.pending.max_data = true;
    data.pending.max_stream_data.erase(reset->id);
    return {};
  }
  if (const auto* stop = frame.get_if<frame::StopSending>()) {
    // A unidirectional stream that the peer opened carries data only towards us, so there is no
    // sending of ours to stop.
    if (stop->id.initiator() != side() && stop->id.dir() == Dir::Uni) {
      VLOG_DEBUG(LOG_TARGET, "got STOP_SENDING on recv-only " + to_string(stop->id));
      return std::unexpected(TransportError::STREAM_STATE_ERROR("STOP_SENDING on recv-only stream"));
    }
    // For streams we open, next() bounds the indexes in use: if it is 3, indexes 0 to 2 pass and 3
    // names a stream that does not exist yet.
    if (stop->id.initiator() == side() && stop->id.index() >= streams_.next(stop->id.dir())) {
      return std::unexpected(TransportError::STREAM_STATE_ERROR("STOP_SENDING on unopened stream"));
    }
    streams_.received_stop_sending(stop->id, stop->error_code);
    return {};
  }
  if (const auto* crypto = frame.get_if<frame::Crypto>()) return read_crypto(SpaceId::Data, *crypto, payload_len);
  if (const auto* token = frame.get_if<frame::NewToken>()) {
    // Only a client has a ClientSide, so this lookup doubles as the role check. The token store is
    // optional; without one a valid token is accepted and dropped.
    auto* client = std::get_if<ClientSide>(&side_);
    if (client == nullptr) return std::unexpected(TransportError::PROTOCOL_VIOLATION("client sent NEW_TOKEN"));
    if (token->token.empty()) return std::unexpected(TransportError::FRAME_ENCODING_ERROR("empty token"));
    VLOG_TRACE(LOG_TARGET, "got new token");
    if (client->token_store) client->token_store->insert(client->server_name, token->token);
    return {};
  }
  if (const auto* stream = frame.get_if<frame::Stream>()) {
    auto hint = streams_.received(*stream, payload_len);
    if (!hint) return std::unexpected(std::move(hint.error()));
    if (*hint) data.pending.max_data = true;
    // A stream that can take no further credit must not keep a MAX_STREAM_DATA queued. The check
    // follows received(), because this very frame may have brought the stream to that point.
    if (!streams_.can_send_flow_control(stream->id)) data.pending.max_stream_data.erase(stream->id);
    return {};
  }
  if (const auto* max_data = frame.get_if<frame::MaxData>()) {
    streams_.received_max_data(max_data->value);
    return {};
  }
  if (const auto* max_stream_data = frame.get_if<frame::MaxStreamData>()) {
    return streams_.received_max_stream_data(max_stream_data->id, max_stream_data->offset);
  }
  if (const auto* max_streams = frame.get_if<frame::MaxStreams>()) {
    // Exactly 2^60 is accepted. A stream id has 62 bits, two of which give the initiator and the
    // direction, which leaves 60 for the index.
    if (max_streams->count > frames_detail::MAX_STREAM_COUNT) {
      return std::unexpected(TransportError::FRAME_ENCODING_ERROR("unrepresentable stream limit"));
    }
    streams_.received_max_streams(max_streams->dir, max_streams->count);
    return {};
  }
  // The three blocked frames are checked and logged but grant nothing.
  if (const auto* blocked = frame.get_if<frame::DataBlocked>()) {
    VLOG_DEBUG(LOG_TARGET, "peer claims to be blocked at connection level", {"offset", blocked->offset});
    return {};
  }
  if (const auto* blocked = frame.get_if<frame::StreamDataBlocked>()) {
    // We alone send on a unidirectional stream of our own, so the peer cannot be blocked on it.
    if (blocked->id.initiator() == side() && blocked->id.dir() == Dir::Uni) {
      VLOG_DEBUG(LOG_TARGET, "got STREAM_DATA_BLOCKED on send-only " + to_string(blocked->id));
      return std::unexpected(TransportError::STREAM_STATE_ERROR("STREAM_DATA_BLOCKED on send-only stream"));
    }
    VLOG_DEBUG(LOG_TARGET, "peer claims to be blocked at stream level", {"stream", to_string(blocked->id)},
               {"offset", blocked->offset});
    return {};
  }
  if (const auto* blocked = frame.get_if<frame::StreamsBlocked>()) {
    if (blocked->limit > frames_detail::MAX_STREAM_COUNT) {
      return std::unexpected(TransportError::FRAME_ENCODING_ERROR("unrepresentable stream limit"));
    }
    VLOG_DEBUG(LOG_TARGET, "peer claims to be blocked opening more than " + std::to_string(blocked->limit) + " " +
                               std::string(to_string(blocked->dir)) + " streams");
    return {};
  }
  if (const auto* new_cid = frame.get_if<frame::NewConnectionId>()) return on_new_connection_id(*new_cid);
  if (const auto* retire = frame.get_if<frame::RetireConnectionId>()) {
    const std::uint64_t limit =
        std::min<std::uint64_t>(peer_params_.active_connection_id_limit.into_inner(), frames_detail::MAX_ACTIVE_CIDS);
    auto allow_more = local_cid_state_.on_cid_retirement(retire->sequence, limit);
    if (!allow_more) return std::unexpected(std::move(allow_more.error()));
    // The answer from local_cid_state_ travels with the event, so the endpoint learns in one step
    // which identifier is gone and whether more are allowed.
    queue_endpoint_event(endpoint_event::RetireConnectionId{now, retire->sequence, *allow_more});
    return {};
  }
  if (const auto* challenge = frame.get_if<frame::PathChallenge>()) {
    on_path_challenge(number, challenge->value, remote);
    return {};
  }
  if (const auto* response = frame.get_if<frame::PathResponse>()) {
    on_path_response(response->value, remote);
    return {};
  }
  if (const auto* datagram = frame.get_if<frame::Datagram>()) {
    auto was_empty = datagrams_.received(*datagram, config_->datagram_receive_limit());
    if (!was_empty) return std::unexpected(std::move(was_empty.error()));
    // The event is raised only when the queue goes from empty to non-empty. A burst of datagrams
    // therefore wakes the application once, and it has to read until the queue is empty.
    if (*was_empty) events_.push_back(Event::datagram_arrived());
    return {};
  }
  if (const auto* ack_frequency = frame.get_if<frame::AckFrequency>()) return on_ack_frequency(now, *ack_frequency);
  if (frame.get_if<frame::ImmediateAck>() != nullptr) {
    data.pending_acks.set_immediate_ack_required();
    return {};
  }
  if (frame.get_if<frame::HandshakeDone>() != nullptr) {
    if (!is_client()) return std::unexpected(TransportError::PROTOCOL_VIOLATION("client sent HANDSHAKE_DONE"));
    // A repeated HANDSHAKE_DONE finds the Handshake keys gone and does nothing. Dropping them is
    // also what lets force_key_update proceed.
    if (space(SpaceId::Handshake).crypto) discard_space(now, SpaceId::Handshake);
    return {};
  }
  return {};
}

// Stores an identifier issued by the peer and queues RETIRE_CONNECTION_ID for those that its
// retire_prior_to pushes out.
std::expected<void, TransportError> Connection::on_new_connection_id(const frame::NewConnectionId& frame) {
  VLOG_TRACE(LOG_TARGET, "", {"sequence", frame.sequence}, {"id", to_string(frame.id)},
             {"retire_prior_to", frame.retire_prior_to});
  // An empty active identifier means that the peer chose zero-length ids, which cannot be replaced
  // by others.
  if (rem_cids_.active().empty()) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("NEW_CONNECTION_ID when CIDs aren't in use"));
  }
  // Equality is allowed: sequence 5 with retire_prior_to 5 retires all older identifiers and keeps
  // the new one, while 6 would retire the identifier being delivered.
  if (frame.retire_prior_to > frame.sequence) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("NEW_CONNECTION_ID retiring unissued CIDs"));
  }
  auto& retire = space_mut(SpaceId::Data).pending.retire_connection_ids;
  auto inserted = rem_cids_.insert(frame);
  if (!inserted) {
    if (inserted.error() == InsertError::ExceedsLimit) {
      return std::unexpected(TransportError::CONNECTION_ID_LIMIT_ERROR(""));
    }
    // Retired or held already (a repeated frame): nothing more is owed for it.
    VLOG_TRACE(LOG_TARGET, "discarding already-retired");
    return {};
  }
  // Tested before anything is appended, so the queue never grows past the limit here: 48 queued
  // plus 2 new ones pass, 48 plus 3 close the connection.
  if (retire.size() + inserted->retired.size() > frames_detail::MAX_QUEUED_RETIREMENTS) {
    return std::unexpected(TransportError::CONNECTION_ID_LIMIT_ERROR("queued too many retired CIDs"));
  }
  retire.insert(retire.end(), inserted->retired.begin(), inserted->retired.end());
  if (inserted->new_active_token) announce_reset_token(*inserted->new_active_token);
  // A server still on sequence 0, the identifier from the handshake, moves to another as soon as
  // one has been delivered.
  if (!is_client() && rem_cids_.active_seq() == 0) update_rem_cid();
  return {};
}

std::expected<void, TransportError> Connection::on_ack_frequency(Instant now, const frame::AckFrequency& frame) {
  const std::uint64_t sequence = frame.sequence.into_inner();
  // Frames can arrive reordered or twice. Only a higher sequence number counts; otherwise an older
  // request would undo a newer one.
  if (auto last = ack_frequency_.latest_ack_frequency_sequence(); last && sequence <= *last) return {};
  ack_frequency_.set_latest_ack_frequency_sequence(sequence);
  const std::uint64_t requested = frame.request_max_ack_delay.into_inner();
  if (requested < frames_detail::MIN_REQUESTED_ACK_DELAY_MICROS) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION(
        "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"));
  }
  // A request of 20,000,000 microseconds, for example, becomes 16,384,000.
  const Duration delay = std::chrono::microseconds(std::min(requested, frames_detail::MAX_REQUESTED_ACK_DELAY_MICROS));
  ack_frequency_.set_max_ack_delay(delay);
  auto& pending_acks = space_mut(SpaceId::Data).pending_acks;
  pending_acks.set_ack_eliciting_threshold(frame.ack_eliciting_threshold.into_inner());
  pending_acks.set_reordering_threshold(frame.reordering_threshold.into_inner());
  // A running timer was set with the previous delay. It is set again from the arrival of the first
  // packet still waiting for an ACK, not from now, so that a stream of ACK_FREQUENCY frames cannot
  // keep postponing that ACK.
  if (auto since = pending_acks.first_eliciting_since_ack()) {
    timers_.set(Timer::MaxAckDelay, congestion::checked_add(*since, delay).value_or(Instant::max()));
  }
  (void)now;
  return {};
}

// Queues the answer together with the address the challenge came from, since the response must go
// back there. A challenge from another address needs nothing more than this.
void Connection::on_path_challenge(std::uint64_t number, std::uint64_t token, const SocketAddress& remote) {
  path_responses_.push(number, token, remote);
  if (remote != path_.remote) return;
  // A challenge on the active path is answered in the next non-probing packet.
  SpaceId target = highest_space_;
  auto& space_state = space_mut(target);
  // One of these frames makes sure a non-probing packet follows. IMMEDIATE_ACK belongs to an
  // extension that the peer supports only if it sent min_ack_delay; any peer understands PING.
  if (peer_params_.min_ack_delay) {
    space_state.immediate_ack_owed = true;
  } else {
    space_state.ping_owed = true;
  }
}

// Accepts a response only if it echoes the outstanding token and comes from the address being
// validated. Anything else is logged and ignored without closing the connection, as a late answer
// to an older challenge is normal after a migration.
void Connection::on_path_response(std::uint64_t token, const SocketAddress& remote) {
  if (path_.challenge && *path_.challenge == token && remote == path_.remote) {
    VLOG_TRACE(LOG_TARGET, "new path validated");
    timers_.stop(Timer::PathValidation);
    path_.challenge.reset();
    path_.validated = true;
    // With the new address proven, the previous path no longer needs an answer, and a challenge
    // not yet sent to it is cancelled.
    if (prev_path_) {
      prev_path_->path.challenge.reset();
      prev_path_->path.challenge_owed = false;
    }
    return;
  }
  VLOG_DEBUG(LOG_TARGET, "ignoring invalid PATH_RESPONSE", {"token", token});
}

// Replaces path_ with new state for the remote address, challenges that address and, where useful,
// the old one, and starts the validation deadline. The caller changes the peer identifier
// afterwards.
void Connection::migrate(Instant now, const SocketAddress& remote) {
  VLOG_TRACE(LOG_TARGET, "migration initiated", {"remote", to_string(remote)});
  // Raised before the new path is built, so that the path carries the new number and packets sent
  // earlier can be told apart by their path_generation.
  ++path_generation_;
  path_.pacing.interrupt(now);
  // A new port on the same IPv4 address is usually a NAT rebinding over an unchanged route, so the
  // path's state is carried over. Another address, or any IPv6 change, starts from the
  // configuration.
  const bool port_change = remote.ip.is_v4() && path_.remote.ip.is_v4() && remote.ip == path_.remote.ip;
  paths::PathData fresh =
      port_change ? paths::PathData::from_previous(remote, path_, path_generation_, now)
                  : paths::PathData::create(remote, allow_mtud_,
                                            std::min<std::uint64_t>(peer_params_.max_udp_payload_size.into_inner(),
                                                                    65'535),
                                            path_generation_, now, *config_);
  fresh.challenge = rng_.next_u64();
  fresh.challenge_owed = true;
  // Admission is a setting of the path's pacer, so the replacement has to be told again.
  if (streams_.admission_enabled()) fresh.pacing.enable_admission();

  // Taken while path_ is still the old path; new_pto below is taken after the exchange.
  const Duration previous_pto = pto(SpaceId::Data);
  paths::PathData old = std::exchange(path_, std::move(fresh));

  // What was learned about loss belongs to the old route. Each space gets fresh adaptive state
  // from the configuration, and where that is in use, the loss times and the timer derived from
  // the old state go with it.
  lost_packets_.reset_for_path_change();
  for (auto& space_state : spaces_) {
    space_state.adaptive_loss = lost_packets::AdaptiveLossRecovery::from_config(*config_);
    if (space_state.adaptive_loss) space_state.loss_time.reset();
  }
  if (config_->adaptive_loss_recovery()) timers_.stop(Timer::LossDetection);

  // A path with its own challenge outstanding is unproven and not worth returning to. Moving from
  // A to B and, before B answers, on to C leaves A in prev_path_.
  if (!old.challenge) {
    old.challenge = rng_.next_u64();
    old.challenge_owed = true;
    prev_path_ = PrevPath{std::move(old), rem_cids_.active()};
  }

  const Duration new_pto = pto(SpaceId::Data);
  // Three times the larger timeout, so a slow new path is not given up on the old path's short
  // estimate: 300 ms new and 90 ms previous give 900 ms.
  timers_.set(Timer::PathValidation,
              congestion::checked_add(now, congestion::sat_mul(std::max(new_pto, previous_pto), 3))
                  .value_or(Instant::max()));
}

}  // namespace veltra_proto::connection
