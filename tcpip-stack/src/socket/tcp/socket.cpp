#include <algorithm>

#include "brastack/socket/tcp.hpp"
#include "brastack/usage.hpp"
#include "log_target.hpp"
#include "platform/log.hpp"

namespace brastack::socket::tcp {

namespace tcp_socket_detail {

// The SACK blocks that fit beside a segment's other options.
std::size_t sack_room(const wire::tcp::Repr& repr) {
  return repr.timestamp ? wire::tcp::MAX_SACK_BLOCKS_WITH_TIMESTAMP : wire::tcp::MAX_SACK_BLOCKS;
}

// Buffers grow in whole steps of 64 KiB, so that a rate that creeps up reallocates rarely.
std::size_t growth_steps(std::size_t bytes) {
  constexpr std::size_t STEP = 65536;
  return (bytes + STEP - 1) / STEP * STEP;
}

}  // namespace tcp_socket_detail

std::string_view to_string(State state) {
  switch (state) {
    case State::Closed: return "CLOSED";
    case State::Listen: return "LISTEN";
    case State::SynSent: return "SYN-SENT";
    case State::SynReceived: return "SYN-RECEIVED";
    case State::Established: return "ESTABLISHED";
    case State::FinWait1: return "FIN-WAIT-1";
    case State::FinWait2: return "FIN-WAIT-2";
    case State::CloseWait: return "CLOSE-WAIT";
    case State::Closing: return "CLOSING";
    case State::LastAck: return "LAST-ACK";
    case State::TimeWait: return "TIME-WAIT";
  }
  return "CLOSED";
}

std::string_view short_name(State state) {
  switch (state) {
    case State::Closed: return "Closed";
    case State::Listen: return "Listen";
    case State::SynSent: return "SynSent";
    case State::SynReceived: return "SynReceived";
    case State::Established: return "Established";
    case State::FinWait1: return "FinWait1";
    case State::FinWait2: return "FinWait2";
    case State::CloseWait: return "CloseWait";
    case State::Closing: return "Closing";
    case State::LastAck: return "LastAck";
    case State::TimeWait: return "TimeWait";
  }
  return "Closed";
}

std::string_view to_string(ListenError error) {
  return error == ListenError::InvalidState ? "InvalidState" : "Unaddressable";
}
std::string_view to_string(RecvError error) {
  return error == RecvError::InvalidState ? "InvalidState" : "Finished";
}
std::string_view to_string(SendError) {
  return "InvalidState";
}

Socket::Socket(SocketBuffer rx_buffer, SocketBuffer tx_buffer)
    : rx_buffer_(std::move(rx_buffer)),
      tx_buffer_(std::move(tx_buffer)),
      assembler_(storage::Assembler::runs_for(rx_buffer_.capacity())) {
  if (rx_buffer_.capacity() > MAX_RX_CAPACITY) usage_error("receiving buffer too large, cannot exceed 1 GiB");
  remote_win_shift_ = compute_window_shift();
}

void Socket::set_receive_buffer_limit(std::size_t limit) noexcept {
  rx_limit_ = std::min(limit, MAX_RX_CAPACITY);
  if (state_ == State::Closed || state_ == State::Listen) remote_win_shift_ = compute_window_shift();
}

std::uint8_t Socket::compute_window_shift() const noexcept {
  return window_shift_for(std::max(rx_buffer_.capacity(), rx_limit_));
}

void Socket::set_keep_alive(std::optional<Duration> interval) noexcept {
  keep_alive_ = interval;
  timer_.set_keep_alive(interval);
}

void Socket::set_quick_ack_count(std::uint8_t count) noexcept {
  quick_ack_count_ = count;
  quick_ack_budget_ = count;
}

void Socket::set_state(State state) noexcept {
  if (state != state_) {
    VLOG_TRACE(TCP_LOG, "state=" + std::string(to_string(state_)) + "=>" + std::string(to_string(state)));
  }
  state_ = state;
}

void Socket::reset_flow() noexcept {
  flow_.reset();
}

void Socket::reset() noexcept {
  set_state(State::Closed);
  tuple_.reset();
  listen_endpoint_ = {};
  expected_remote_.reset();
  timer_.set_for_idle(Instant{}, std::nullopt);
  rtte_.reset();
  reset_flow();
  writer_waiting_ = false;
  recovery_point_.reset();
  sack_.clear();
  recovery_.leave();
  probe_.reset();
  restart_.leave();
  rack_.reset();
  spurious_.reset();
  rto_without_progress_ = false;
  sack_ack_due_ = false;
  sack_report_.clear();
  assembler_.clear();
  rx_buffer_.clear();
  tx_buffer_.clear();
  rx_fin_received_ = false;
  closed_in_order_ = false;
  iss_above_.reset();
  close_after_handshake_ = false;
  syn_ack_retries_ = 0;
  dup_acks_ = 0;
  local_rx_last_ack_.reset();
  remote_last_ack_.reset();
  remote_last_win_ = 0;
  rcv_wnd_edge_.reset();
  remote_win_len_ = 0;
  max_peer_window_ = 0;
  remote_win_scale_.reset();
  remote_has_sack_ = false;
  remote_win_shift_ = compute_window_shift();
  remote_mss_ = DEFAULT_MSS;
  last_activity_.reset();
  window_probe_at_.reset();
  send_override_at_.reset();
  window_stalled_since_.reset();
  fin_wait_2_since_.reset();
  silent_since_.reset();
  peer_took_at_.reset();
  waiting_since_.reset();
  device_took_at_.reset();
  orphaned_at_.reset();
  given_up_.reset();
  ack_timer_ = AckTimer::Idle;
  quick_ack_budget_ = quick_ack_count_;
  challenge_ack_timer_ = Instant{};
}

std::expected<void, ListenError> Socket::listen_once(wire::ip::Endpoint local, wire::ip::Endpoint remote) {
  if (local.address.version() != remote.address.version() || remote.port == 0 || local.port == 0) {
    return std::unexpected(ListenError::Unaddressable);
  }
  if (state_ == State::Closed || state_ == State::TimeWait) {
    reset();
    listen_endpoint_ = wire::ip::ListenEndpoint{local.address, local.port};
    expected_remote_ = remote;
    set_state(State::Listen);
    return {};
  }
  if (state_ == State::Listen && listen_endpoint_.port == local.port &&
      listen_endpoint_.address == local.address) {
    expected_remote_ = remote;
    return {};
  }
  return std::unexpected(ListenError::InvalidState);
}

void Socket::close() noexcept {
  switch (state_) {
    case State::Listen:
    case State::SynSent: set_state(State::Closed); break;
    // Our SYN is not acknowledged yet: the FIN can only follow it once the handshake
    // completes (RFC 9293 section 3.10.4), and the SYN|ACK goes on being retransmitted.
    case State::SynReceived: close_after_handshake_ = true; break;
    case State::Established: set_state(State::FinWait1); break;
    case State::CloseWait: set_state(State::LastAck); break;
    default: break;
  }
}

void Socket::abort() noexcept {
  set_state(State::Closed);
}

bool Socket::accepts(const Context&, const wire::ip::Repr& ip, const wire::tcp::Repr& repr) const noexcept {
  if (state_ == State::Closed) return false;
  if (state_ == State::Listen && repr.ack_number) return false;
  if (tuple_) {
    return ip.src_addr() == tuple_->remote.address && repr.src_port == tuple_->remote.port &&
           ip.dst_addr() == tuple_->local.address && repr.dst_port == tuple_->local.port;
  }
  if (listen_endpoint_.address && *listen_endpoint_.address != ip.dst_addr()) return false;
  if (expected_remote_ &&
      (ip.src_addr() != expected_remote_->address || repr.src_port != expected_remote_->port)) {
    return false;
  }
  return listen_endpoint_.port != 0 && repr.dst_port == listen_endpoint_.port;
}

std::uint16_t Socket::scaled_window() const noexcept {
  std::size_t units = std::min<std::size_t>(rx_buffer_.window() >> remote_win_shift_, 0xffff);
  // The right edge never moves left (RFC 9293 section 3.8.6). The free space rounded down
  // to the scale's unit ends up to one unit short of the buffer's end, and bytes received
  // since the last ACK move that rounding: the window is rounded up to the edge instead.
  // Only while the application leaves the buffer nearly full can that edge pass the
  // buffer's end (by less than a unit at each ACK); what arrives beyond it is cut off and
  // sent again, as after a window the peer overran.
  if (rcv_wnd_edge_ && *rcv_wnd_edge_ > rcv_nxt()) {
    const std::size_t promised = *rcv_wnd_edge_ - rcv_nxt();
    const std::size_t unit = std::size_t{1} << remote_win_shift_;
    units = std::max(units, std::min<std::size_t>((promised + unit - 1) >> remote_win_shift_, 0xffff));
  }
  return static_cast<std::uint16_t>(units);
}

void Socket::window_sent(const wire::tcp::Repr& repr) noexcept {
  remote_last_win_ = repr.window_len;
  if (!repr.ack_number) return;
  // A SYN's window is never scaled (RFC 7323 section 2.2).
  const std::uint8_t shift = repr.control == wire::tcp::Control::Syn ? 0 : remote_win_shift_;
  const SeqNumber edge = *repr.ack_number + (static_cast<std::size_t>(repr.window_len) << shift);
  if (!rcv_wnd_edge_ || edge > *rcv_wnd_edge_) rcv_wnd_edge_ = edge;
}

Segment Socket::ack_reply(const wire::ip::Repr& ip, const wire::tcp::Repr& repr) {
  return ack_reply_reporting(ip, repr, std::nullopt);
}

Segment Socket::ack_reply_reporting(const wire::ip::Repr& ip, const wire::tcp::Repr& repr,
                                    std::optional<std::pair<SeqNumber, SeqNumber>> duplicate) {
  const wire::ip::Endpoint local = tuple_ ? tuple_->local : wire::ip::Endpoint{ip.dst_addr(), repr.dst_port};
  const wire::ip::Endpoint remote =
      tuple_ ? tuple_->remote : wire::ip::Endpoint{ip.src_addr(), repr.src_port};
  wire::tcp::Repr reply;
  reply.src_port = local.port;
  reply.dst_port = remote.port;
  reply.seq_number = remote_last_seq_;
  reply.ack_number = rcv_nxt();
  reply.window_len = scaled_window();
  if (repr.timestamp) {
    reply.timestamp = wire::tcp::TimestampRepr::generate_reply_with_tsval(
        tsval_generator_ ? &*tsval_generator_ : nullptr, repr.timestamp->tsval);
  }
  if (remote_has_sack_) {
    VLOG_DEBUG(TCP_LOG, "sending sACK option with current assembler ranges");
    if (duplicate) sack_report_.note_duplicate(duplicate->first, duplicate->second);
    write_sack_blocks(reply);
  }
  window_sent(reply);
  // The reply carries RCV.NXT: no further ACK is owed for it.
  remote_last_ack_ = reply.ack_number;
  sack_blocks_sent(reply);
  const auto ip_reply =
      wire::ip::Repr::make(local.address, remote.address, wire::ip::PROTOCOL_TCP, reply.buffer_len(), 64);
  return Segment{ip_reply, reply};
}

void Socket::write_sack_blocks(wire::tcp::Repr& repr) const {
  if (!remote_has_sack_ || !repr.ack_number) return;
  sack_report_.write(repr.sack_ranges, tcp_socket_detail::sack_room(repr), rcv_nxt(), assembler_);
}

void Socket::sack_blocks_sent(const wire::tcp::Repr& repr) noexcept {
  sack_report_.sent(repr.sack_ranges, tcp_socket_detail::sack_room(repr), rcv_nxt(), assembler_);
  sack_ack_due_ = sack_report_.pending(rcv_nxt());
}

Segment Socket::rst_reply(const wire::ip::Repr& ip, const wire::tcp::Repr& repr) {
  wire::tcp::Repr reply;
  reply.src_port = repr.dst_port;
  reply.dst_port = repr.src_port;
  reply.control = wire::tcp::Control::Rst;
  reply.seq_number = repr.ack_number.value_or(SeqNumber(0));
  if (repr.control == wire::tcp::Control::Syn && !repr.ack_number) {
    reply.ack_number = repr.seq_number + repr.segment_len();
  }
  const auto ip_reply =
      wire::ip::Repr::make(ip.dst_addr(), ip.src_addr(), wire::ip::PROTOCOL_TCP, reply.buffer_len(), 64);
  return Segment{ip_reply, reply};
}

std::expected<std::size_t, RecvError> Socket::recv(
    FunctionRef<std::size_t(std::span<const std::uint8_t>)> consumer) {
  const bool receiving =
      state_ == State::Established || state_ == State::FinWait1 || state_ == State::FinWait2;
  if (!receiving && rx_buffer_.is_empty()) {
    return std::unexpected(rx_fin_received_ ? RecvError::Finished : RecvError::InvalidState);
  }
  auto [taken, unused] = rx_buffer_.dequeue_many_with([&](std::span<std::uint8_t> stored) {
    const std::size_t count = consumer(stored);
    return std::pair{std::min(count, stored.size()), 0};
  });
  (void)unused;
  remote_seq_no_ += taken;
  return taken;
}

std::expected<std::size_t, SendError> Socket::send(
    FunctionRef<std::size_t(std::span<std::uint8_t>)> producer) {
  if (state_ != State::Established && state_ != State::CloseWait) return std::unexpected(SendError{});
  const bool was_empty = tx_buffer_.is_empty();
  auto [written, unused] = tx_buffer_.enqueue_many_with([&](std::span<std::uint8_t> space) {
    return std::pair{std::min(producer(space), space.size()), 0};
  });
  (void)unused;
  // A connection that starts sending again after a pause is not idle.
  if (was_empty && written > 0) last_activity_.reset();
  return written;
}

std::size_t Socket::effective_mss(const Context& cx) const noexcept {
  if (!tuple_) return remote_mss_;
  const std::size_t headers = tuple_->local.address.is_ipv4() ? 40 : 60;
  const std::size_t mtu = cx.ip_mtu();
  return std::min(remote_mss_, mtu > headers ? mtu - headers : 0);
}

// --- expiry ---

bool Socket::expire_timeout(Instant now) noexcept {
  if (timeout_ && last_activity_ && now >= *last_activity_ + *timeout_) {
    VLOG_DEBUG(TCP_LOG, "timeout exceeded");
    set_state(State::Closed);
    return true;
  }
  if (const auto given_up = give_up(); given_up && now >= given_up->at) {
    VLOG_DEBUG(TCP_LOG, "giving up: " + std::string(to_string(given_up->reason)));
    if (tuple_) given_up_ = GivenUp{given_up->reason, state_, tuple_->remote};
    set_state(State::Closed);
    return true;
  }
  return false;
}

bool Socket::expire_close(Instant now) noexcept {
  if (timer_.kind() == Timer::Kind::Close && now >= timer_.expires_at()) {
    VLOG_TRACE(TCP_LOG, "TIME-WAIT timer expired");
    if (rx_buffer_.is_empty()) {
      reset();
    } else {
      // Bytes the application has not read yet outlive TIME-WAIT: only the connection goes.
      set_state(State::Closed);
      tuple_.reset();
    }
    closed_in_order_ = true;
    return true;
  }
  return false;
}

std::optional<Instant> Socket::state_expiration_at() const noexcept {
  if (!tuple_ || state_ == State::Closed) return std::nullopt;
  std::optional<Instant> at;
  if (timeout_ && last_activity_) at = *last_activity_ + *timeout_;
  if (timer_.kind() == Timer::Kind::Close) at = at ? std::min(*at, timer_.expires_at()) : timer_.expires_at();
  if (const auto given_up = give_up()) at = at ? std::min(*at, given_up->at) : given_up->at;
  return at;
}

void Socket::poll_state_expiration(Context& cx) noexcept {
  if (!tuple_ || state_ == State::Closed) return;
  if (!last_activity_) last_activity_ = cx.now;
  track_waiting(cx);
  if (!expire_timeout(cx.now) && state_ == State::TimeWait) expire_close(cx.now);
}

// --- delivery hooks ---

delivery::Group* Socket::flow_group(delivery::Groups& groups) noexcept {
  if (!flow_.bound()) return nullptr;
  return groups.get(flow_.handle());
}

delivery::Result<> Socket::bind_delivery_group(delivery::GroupHandle handle) {
  return flow_.bind(handle, tx_buffer_.capacity());
}

delivery::Result<> Socket::detach_delivery_group(delivery::Groups& groups) {
  if (!flow_.bound()) return {};
  delivery::Group* group = groups.get(flow_.handle());
  if (group == nullptr) return std::unexpected(delivery::DeliveryError::StaleGroup);
  return flow_.detach(*group);
}

delivery::Result<> Socket::refresh_delivery_readiness(delivery::Groups& groups) {
  if (!flow_.bound()) return {};
  const bool sending_state = state_ == State::Established || state_ == State::CloseWait;
  const std::uint64_t in_flight = flow_.in_flight();
  const bool ready =
      sending_state && in_flight < remote_win_len_ && (writer_waiting_ || in_flight < tx_buffer_.len());
  delivery::Group* group = groups.get(flow_.handle());
  if (group == nullptr) return std::unexpected(delivery::DeliveryError::StaleGroup);
  return flow_.set_ready(*group, ready);
}

delivery::Result<std::pair<std::uint64_t, std::uint64_t>> Socket::update_delivery_readiness(
    Context& cx, bool writer_waiting) {
  writer_waiting_ = writer_waiting;
  track_waiting(cx);
  if (auto refreshed = refresh_delivery_readiness(cx.groups); !refreshed)
    return std::unexpected(refreshed.error());
  return std::pair{rtte_.retransmission_timeout().total_micros(),
                   static_cast<std::uint64_t>(effective_mss(cx))};
}

void Socket::observe_recovery_transition(delivery::Groups& groups,
                                         const delivery::RecoveryTransition& transition, Instant now) {
  delivery::Group* group = flow_group(groups);
  if (group == nullptr) return;
  flow_.recovery_cause = transition.kind == delivery::RecoveryTransition::Kind::Timeout;
  delivery::observe_transition(*group, transition, now);
}

// --- receive-buffer auto-tuning ---

void Socket::measure_receive_rtt(Instant now) noexcept {
  if (rx_limit_ <= rx_buffer_.capacity() || !remote_last_ack_) return;
  // The time from announcing a window until data reaches its end is at least one round
  // trip, and about one while the peer sends as fast as the window lets it.
  if (rcv_rtt_probe_ && rcv_nxt() >= rcv_rtt_probe_->second) {
    const Duration sample = std::max(now - rcv_rtt_probe_->first, Duration::from_millis(1));
    rcv_rtt_ = rcv_rtt_ ? Duration::from_micros((3 * rcv_rtt_->total_micros() + sample.total_micros()) / 4)
                        : sample;
    rcv_rtt_probe_.reset();
  }
  if (!rcv_rtt_probe_ && state_ == State::Established) {
    const std::size_t window = static_cast<std::size_t>(remote_last_win_) << remote_win_shift_;
    rcv_rtt_probe_ = std::pair{now, *remote_last_ack_ + std::max<std::size_t>(window, 1)};
  }
}

void Socket::release_receive_growth(Context& cx) noexcept {
  if (rx_grown_ == 0 || !rx_fin_received_ || !rx_buffer_.is_empty() || !assembler_.is_empty()) return;
  // Nothing more can arrive and the application has read it all: whatever the socket still
  // waits for (its own FIN's ACK, TIME-WAIT), the larger buffer serves no one.
  rx_buffer_.shrink_empty(rx_buffer_.capacity() - rx_grown_);
  cx.buffer_growth.give_back(rx_grown_);
  rx_grown_ = 0;
}

void Socket::adjust_receive_buffer(Context& cx) noexcept {
  release_receive_growth(cx);
  if (rx_limit_ <= rx_buffer_.capacity() || !rcv_rtt_ || !rcv_space_time_ || rx_fin_received_) return;
  if (cx.now - *rcv_space_time_ < *rcv_rtt_) return;
  const std::size_t copied = remote_seq_no_ > rcv_space_base_ ? remote_seq_no_ - rcv_space_base_ : 0;
  rcv_space_time_ = cx.now;
  rcv_space_base_ = remote_seq_no_;
  if (copied <= rcv_space_) return;
  rcv_space_ = copied;
  // Twice what the application took in a round trip, so that the peer's window is never
  // what holds it back while the application keeps up, in 64 KiB steps.
  const std::size_t wanted = std::min(rx_limit_, tcp_socket_detail::growth_steps(2 * copied));
  if (wanted <= rx_buffer_.capacity()) return;
  const std::size_t added =
      static_cast<std::size_t>(std::min<std::uint64_t>(wanted - rx_buffer_.capacity(), cx.buffer_growth.room()));
  if (added == 0) return;
  rx_buffer_.grow(rx_buffer_.capacity() + added);
  cx.buffer_growth.used += added;
  rx_grown_ += added;
}

// --- send-buffer auto-tuning ---

void Socket::grow_send_buffer(Context& cx, std::size_t wanted) noexcept {
  const std::size_t free = tx_buffer_.window();
  if (wanted <= free || tx_limit_ <= tx_buffer_.capacity()) return;
  // What the buffer holds unsent waits for the peer's window or the path, not for room.
  const SeqNumber highest = highest_sent();
  const std::size_t sent =
      highest > local_seq_no_ ? std::min<std::size_t>(highest - local_seq_no_, tx_buffer_.len()) : 0;
  if (tx_buffer_.len() - sent >= wanted) return;
  const std::size_t target =
      std::min(tx_limit_, tcp_socket_detail::growth_steps(tx_buffer_.capacity() + wanted - free));
  const std::size_t added = static_cast<std::size_t>(
      std::min<std::uint64_t>(target - std::min(target, tx_buffer_.capacity()), cx.buffer_growth.room()));
  // The delivery model keeps a record per part of what the buffer holds: room for those
  // first, or no growth.
  if (added == 0 || !flow_.fit_send_capacity(tx_buffer_.capacity() + added)) return;
  tx_buffer_.grow(tx_buffer_.capacity() + added);
  cx.buffer_growth.used += added;
  tx_grown_ += added;
}

void Socket::shrink_send_buffer(Context& cx) noexcept {
  if (tx_grown_ == 0 || !tx_buffer_.is_empty()) return;
  tx_buffer_.shrink_empty(tx_buffer_.capacity() - tx_grown_);
  (void)flow_.fit_send_capacity(tx_buffer_.capacity());  // should that fail, the records keep their room
  cx.buffer_growth.give_back(tx_grown_);
  tx_grown_ = 0;
}

}  // namespace brastack::socket::tcp
