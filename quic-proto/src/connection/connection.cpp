// Construction, endpoint events, closing, path changes, statistics and handles.

#include "veltra_proto/connection/connection.hpp"

#include <atomic>

#include "congestion/arith.hpp"
#include "overloaded.hpp"
#include "platform/log.hpp"

namespace veltra_proto::connection {

namespace connection_detail {

// Shared by all connections in the process. Relaxed ordering is enough because only the uniqueness
// of the number matters, not its order relative to other memory.
std::atomic<std::uint64_t> next_stable_id{1};

// Moves the configuration, token store and server name out of args but leaves the server's
// path_validated and expected_token alone, because the constructor body still reads them
// afterwards.
ConnectionSide make_side(SideArgs& args) {
  if (auto* client = std::get_if<ClientSideArgs>(&args)) {
    ClientSide side{{}, std::move(client->token_store), std::move(client->server_name)};
    if (side.token_store) {
      if (auto token = side.token_store->take(side.server_name)) side.token = std::move(*token);
    }
    return side;
  }
  auto& server = std::get<ServerSideArgs>(args);
  return ServerSide{std::move(server.server_config), server.pref_addr_cid.has_value()};
}

// The remote stream limits and windows come straight from the transport configuration; side tells
// the stream state which end of the connection it serves.
streams::StreamsConfig streams_config(Side side, const TransportConfig& config) {
  return streams::StreamsConfig{.side = side,
                                .max_remote_uni_streams = config.max_concurrent_uni_streams(),
                                .max_remote_bi_streams = config.max_concurrent_bidi_streams(),
                                .send_window = config.send_window(),
                                .receive_window = config.receive_window(),
                                .stream_receive_window = config.stream_receive_window()};
}

// 7 in 8 connections spin when spinning is allowed (RFC 9000 §17.4).
bool draw_spin(ChaCha12Rng& rng, const TransportConfig& config) {
  // The threshold is 7 * 2^29 out of 2^32 possible values, which is 7/8. With spinning disabled no
  // random number is drawn, so the setting also shifts what the generator yields afterwards.
  return config.spin_bit_enabled() && rng.next_u32() < (7u << 29);
}

}  // namespace connection_detail

// Members are initialized in the order the class declares them, not in the order listed here.
// config_, side_ and rng_ must therefore be declared before the members built from them, such as
// path_, local_cid_state_ and key_phase_size_. A server that announced a preferred address has
// already issued two ids, sequences 0 and 1; otherwise only 0 is out.
Connection::Connection(ConnectionArgs args)
    : endpoint_config_(std::move(args.endpoint_config)),
      config_(std::move(args.transport_config)),
      side_(connection_detail::make_side(args.side)),
      crypto_(std::move(args.tls)),
      stable_id_(connection_detail::next_stable_id.fetch_add(1, std::memory_order_relaxed)),
      version_(args.version),
      rng_(args.rng_seed),
      handshake_cid_(args.local_cid),
      rem_handshake_cid_(args.remote_cid),
      orig_rem_cid_(args.remote_cid),
      initial_dst_cid_(args.initial_dst_cid),
      local_cid_state_(args.cid_generator->cid_len(), args.cid_generator->cid_lifetime(), args.now,
                       std::holds_alternative<ServerSide>(side_) && std::get<ServerSide>(side_).pref_addr_issued ? 2
                                                                                                                  : 1),
      rem_cids_(args.remote_cid),
      path_(paths::PathData::create(args.remote, args.allow_mtud, std::nullopt, 0, args.now, *config_)),
      allow_mtud_(args.allow_mtud),
      local_ip_(args.local_ip),
      state_{state::Handshake{}},
      key_phase_size_(rng_.in_range_inclusive(10, 999)),
      spin_enabled_(connection_detail::draw_spin(rng_, *config_)),
      spaces_{spaces::PacketSpace(args.now), spaces::PacketSpace(args.now), spaces::PacketSpace(args.now)},
      packet_number_filter_(rng_),
      idle_timeout_(config_->local_idle_timeout()),
      streams_(connection_detail::streams_config(is_client() ? Side::Client : Side::Server, *config_)) {
  // Keys handed in by the creator are used as they are; otherwise they are derived from the first
  // destination id, which both ends know.
  space_mut(SpaceId::Initial).crypto =
      args.initial_keys ? std::move(*args.initial_keys) : crypto_->initial_keys(initial_dst_cid_, side());

  // With adaptive recovery each space gets its own loss state built from the configuration, and
  // the shared loss timer starts out stopped.
  if (config_->adaptive_loss_recovery()) {
    for (auto& space : spaces_) {
      space.adaptive_loss = lost_packets::AdaptiveLossRecovery::from_config(*config_);
      space.loss_time.reset();
    }
    timers_.stop(Timer::LossDetection);
  }

  // A client trusts the address it chose; anti-amplification only binds servers (RFC 9000 §8).
  if (const auto* server = std::get_if<ServerSideArgs>(&args.side); !server || server->path_validated) {
    path_.validated = true;
    on_path_validated();
  }
  if (const auto* server = std::get_if<ServerSideArgs>(&args.side)) {
    // The state was set to Handshake in the initializer list, so this get cannot throw as long as
    // nothing above changes the state.
    std::get<state::Handshake>(state_.value).expected_token = server->expected_token;
  }

  // The client opens the handshake, so its side starts at once, while a server waits for the first
  // datagram. Handshake output comes before the 0-RTT setup, which depends on the TLS session
  // having started.
  if (is_client()) {
    write_crypto();
    init_0rtt();
  }
}

Connection::~Connection() = default;

// Duplicates the whole connection under a new stable id, so that the two can be told apart. The
// result is null when the copy ends up without a TLS session, so callers must check it.
std::unique_ptr<Connection> Connection::copy() const {
  auto copy = std::unique_ptr<Connection>(new Connection(*this));
  if (!copy->crypto_) return nullptr;
  copy->stable_id_ = connection_detail::next_stable_id.fetch_add(1, std::memory_order_relaxed);
  return copy;
}

// ---- Endpoint events ----

void Connection::handle_event(ConnectionEvent event) {
  // Events are either new identifiers or a datagram; any other alternative would make the std::get
  // below throw.
  if (auto* ids = std::get_if<NewIdentifiersEvent>(&event.value)) {
    on_new_identifiers(std::move(*ids));
    return;
  }
  auto& datagram = std::get<DatagramConnectionEvent>(event.value);
  const Instant now = datagram.now;
  const bool migration_allowed = [&] {
    const auto* server = std::get_if<ServerSide>(&side_);
    return server != nullptr && server->server_config && server->server_config->migration();
  }();
  // Only a server with migration enabled accepts a new remote address. The packet is dropped
  // before any counter is touched, so it does not show in the receive statistics.
  if (datagram.remote != path_.remote && !migration_allowed) {
    VLOG_TRACE(LOG_TARGET, "discarding packet from unrecognized peer " + to_string(datagram.remote));
    return;
  }

  // Must be read before the datagram is processed, because the received bytes raise the sending
  // allowance and would hide that the path was blocked.
  const bool was_anti_amplification_blocked = path_.anti_amplification_exhausted();

  // Length and destination id are saved now because first_decode is moved away below.
  const std::size_t first_len = datagram.first_decode.len();
  const ConnectionId first_dst_cid = datagram.first_decode.dst_cid();
  stats_.udp_received.datagrams = congestion::sat_add(stats_.udp_received.datagrams, 1);
  stats_.udp_received.bytes = congestion::sat_add(stats_.udp_received.bytes, first_len);
  handle_decode(now, datagram.remote, datagram.ecn, std::move(datagram.first_decode));
  // The path may have changed while the packet was processed.
  path_.on_bytes_received(first_len);

  if (datagram.remaining) {
    stats_.udp_received.bytes = congestion::sat_add(stats_.udp_received.bytes, datagram.remaining->size());
    handle_coalesced(now, datagram.remote, datagram.ecn, first_dst_cid, std::move(*datagram.remaining));
  }

  // A server that had used up its allowance may have had no loss timer running, since it could not
  // have sent a probe. These bytes may have unblocked it, so the timer is worked out again.
  if (was_anti_amplification_blocked) set_loss_detection_timer(now);
}

void Connection::on_new_identifiers(NewIdentifiersEvent event) {
  local_cid_state_.record_issued(event.ids, event.now);
  auto& pending = space_mut(SpaceId::Data).pending;
  // Queued in reverse because populate_packet takes from the back: ids 2, 3, 4 are stored as 4, 3,
  // 2, and 2 goes out first.
  for (auto it = event.ids.rbegin(); it != event.ids.rend(); ++it) pending.new_connection_ids.push_back(*it);
  const auto armed = timers_.get(Timer::PushNewCid);
  // A timer still in the future stays, since it belongs to an older batch that expires first. One
  // that is missing or already due is set again from the queue, which record_issued has just
  // updated.
  if (!armed || *armed <= event.now) {
    if (auto next = local_cid_state_.next_timeout()) {
      timers_.set(Timer::PushNewCid, *next);
    } else {
      timers_.stop(Timer::PushNewCid);
    }
  }
}

std::optional<EndpointEvent> Connection::poll_endpoint_events() {
  if (endpoint_events_.empty()) return std::nullopt;
  EndpointEvent event = std::move(endpoint_events_.front());
  endpoint_events_.pop_front();
  return event;
}

// Hands out one event per call, in order of priority: queued events, then stream events, then the
// loss of the connection. The error comes last so that the application first sees everything that
// happened before it.
std::optional<Event> Connection::poll_driver_event() {
  refresh_unsent_admission();
  if (!events_.empty()) {
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  if (auto stream = streams_.poll_events(!streams_.admission_enabled())) return Event::stream_event(*stream);
  if (error_) {
    Event event = Event::connection_lost(std::move(*error_));
    // Moving the error out leaves the optional engaged, so without this reset the loss would be
    // reported again on the next call.
    error_.reset();
    return event;
  }
  return std::nullopt;
}

// ---- Closing ----

void Connection::close(Instant now, VarInt error_code, platform::Bytes reason) {
  close_inner(now, frame::ApplicationClose{error_code, std::move(reason)});
}

void Connection::close_inner(Instant now, frame::Close reason) {
  // The first close wins: a later call changes neither the reason nor the timer.
  if (state_.is_closed()) return;
  close_common();
  // Must follow close_common, which stops every timer and would cancel this one too.
  set_close_timer(now);
  close_ = true;
  state_.value = state::Closed{std::move(reason)};
}

void Connection::close_common() {
  streams_.close_admission();
  VLOG_TRACE(LOG_TARGET, "connection closed");
  timers_.stop_all();
}

// Ends the connection at once, without the closing period or the close timer of close_inner. The
// error is kept for poll_driver_event.
void Connection::kill(ConnectionError reason) {
  close_common();
  error_ = std::move(reason);
  // Read before the state is overwritten, so that the endpoint is not told again about a
  // connection that was already drained.
  const bool was_drained = state_.is_drained();
  state_.value = state::Drained{};
  if (!was_drained) queue_endpoint_event(endpoint_event::Drained{});
}

// ---- Paths and identifiers ----

void Connection::on_path_validated() {
  path_.validated = true;
  if (std::holds_alternative<ServerSide>(side_)) {
    // Address-validation tokens are not issued: the NEW_TOKEN list stays empty.
    space_mut(SpaceId::Data).pending.tokens_to_send.clear();
  }
}

// Asks the endpoint for as many ids as the peer will hold, at most 8 including those already
// issued. A peer limit of 20 is cut to 8, which leaves 7 after the handshake id and 6 if a
// preferred address used another. A limit of 0 gives 0 instead of wrapping around, and zero-length
// ids need no spares.
void Connection::issue_first_cids(Instant now) {
  if (local_cid_state_.cid_len() == 0) return;
  const std::uint64_t limit = std::min<std::uint64_t>(peer_params_.active_connection_id_limit.into_inner(), 8);
  std::uint64_t count = limit == 0 ? 0 : limit - 1;
  if (const auto* server = std::get_if<ServerSide>(&side_); server && server->pref_addr_issued && count > 0) --count;
  queue_endpoint_event(endpoint_event::IdentifiersWanted{now, count});
}

// Starts afresh on a new path. Each space notes its next packet number, so packets below it can be
// told apart as sent on the old path. The generation is raised before the reset because the new
// path state is stamped with it, and pacing and admission are refreshed afterwards from the new
// values.
void Connection::path_changed(Instant now) {
  path_.pacing.interrupt(now);
  for (auto& space : spaces_) space.path_start_packet_number = space.next_packet_number;
  ++path_generation_;
  path_.reset(now, *config_, path_generation_);
  lost_packets_.reset_for_path_change();
  if (config_->adaptive_loss_recovery()) {
    bool any_in_flight = false;
    for (auto& space : spaces_) {
      space.adaptive_loss = lost_packets::AdaptiveLossRecovery::from_config(*config_);
      space.loss_time.reset();
      any_in_flight = any_in_flight || !space.sent_packets.empty();
    }
    timers_.stop(Timer::LossDetection);
    // The loss timer was just stopped, so packets still in flight would have nothing to drive
    // their recovery. A PING makes the peer acknowledge something and gets it going again.
    if (any_in_flight) space_mut(highest_space_).ping_owed = true;
  }
  refresh_pacing(now);
  refresh_unsent_admission();
  path_change_packet_number_ = space(SpaceId::Data).path_start_packet_number;
}

// Tells the endpoint which token signals a reset from this remote address, and keeps the bytes as
// the peer's current token.
void Connection::announce_reset_token(const ResetToken& token) {
  queue_endpoint_event(endpoint_event::ResetToken{path_.remote, token});
  ResetTokenBytes bytes{};
  std::copy(token.bytes().begin(), token.bytes().end(), bytes.begin());
  peer_params_.stateless_reset_token = bytes;
}

// Switches to the next id the peer supplied, or keeps the current one if there is none. The range
// is half-open: 0 to 2 queues retirements for sequences 0 and 1.
void Connection::update_rem_cid() {
  auto next = rem_cids_.next();
  if (!next) return;
  auto& retire = space_mut(SpaceId::Data).pending.retire_connection_ids;
  for (std::uint64_t seq = next->second.start; seq < next->second.end; ++seq) retire.push_back(seq);
  announce_reset_token(next->first);
}

// The PING shows the peer the new address even when there is no data to send. The id is switched
// first, so that the PING can already use it.
void Connection::local_address_changed() {
  update_rem_cid();
  space_mut(highest_space_).ping_owed = true;
}

// ---- Statistics and handles ----

ConnectionStatistics Connection::stats() const {
  // Counters are copied, but round-trip time, window and MTU are read from the path at the time of
  // the call, so they describe the current path only.
  ConnectionStatistics out = stats_;
  out.path.rtt = path_.rtt.get();
  out.path.cwnd = path_.congestion->window();
  out.path.current_mtu = path_.current_mtu();
  return out;
}

Streams Connection::streams() {
  refresh_unsent_admission();
  return Streams(streams_, state_.is_closed());
}

// Actions on the stream that need a frame are queued in the Data space's pending set, where
// populate_packet picks them up. The closed flag is read when the handle is made, so take a new
// handle after a close.
streams::SendStream Connection::send_stream(StreamId id) {
  refresh_unsent_admission();
  return streams::SendStream(id, streams_, space_mut(SpaceId::Data).pending, state_.is_closed());
}

streams::RecvStream Connection::recv_stream(StreamId id) {
  return streams::RecvStream(id, streams_, space_mut(SpaceId::Data).pending);
}

}  // namespace veltra_proto::connection
