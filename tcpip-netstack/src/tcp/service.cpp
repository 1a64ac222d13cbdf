#include "tcp/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace netstack_brastack::tcp {

namespace service_detail {

constexpr std::string_view LOG_TARGET = "netstack_brastack::tcp";
// A device that leaves a re-send or a zero-window probe unanswered for this many retransmission
// timeouts answers nothing: RFC 1122 section 4.2.3.5's R1, after which the path or the peer may
// be gone. One answer late by a timeout (a loaded host, a long queue) is no silence.
constexpr std::uint32_t SILENT_AFTER_TIMEOUTS = 3;
// Every line of a connection's life, errors included, comes as often as a device opens
// connections: at most once a second from each place.
constexpr auto LOG_INTERVAL = std::chrono::seconds(1);

std::string state_name(const brastack::socket::tcp::Socket& socket) {
  return std::string(brastack::socket::tcp::short_name(socket.state()));
}

std::optional<IoError> stop(std::string text) {
  return IoError::other(std::move(text));
}

using ServiceSocket = brastack::socket::tcp::Socket;
using SocketState = brastack::socket::tcp::State;

bool add_checked(std::uint64_t& value, std::uint64_t amount) {
  return !__builtin_add_overflow(value, amount, &value);
}

// The connection is over for the stream's writing (under the control's lock). One that ended
// other than `in_order` (a reset, whenever it came, a time-out, a give-up or a replacement)
// is lost, which the stream's owner hears at once.
void end_sending(TcpSocketControl& control, bool in_order) {
  control.send_state = TcpSocketState::Closed;
  control.writer_notify.notify_one();
  if (!in_order && !control.lost) {
    control.lost = true;
    control.state_notify.notify_waiters();
  }
}

// And for its reading, once the stream holds every byte the device sent before the end: that
// is an end of stream only where the device's FIN came before; otherwise bytes may be missing,
// and the reader hears a reset.
void end_receiving(TcpSocketControl& control, bool fin_received) {
  if (control.receive_state == TcpSocketState::Closed) return;
  if (!fin_received) control.receive_reset = true;
  control.receive_state = TcpSocketState::Closed;
  control.reader_notify.notify_one();
}

}  // namespace service_detail

ConnectionService::ConnectionService(brastack::iface::Interface interface, device::VirtualDevice device,
                                     platform::runtime::Notify stream_notify,
                                     platform::runtime::Notify input_notify,
                                     platform::runtime::mpsc::Receiver<TcpSocketCreation> creations,
                                     std::uint64_t socket_buffer_bytes, std::uint64_t socket_limit)
    : interface_(std::move(interface)),
      device_(std::move(device)),
      stream_notify_(std::move(stream_notify)),
      input_notify_(std::move(input_notify)),
      creations_(std::move(creations)),
      socket_buffer_bytes_(socket_buffer_bytes),
      socket_limit_(socket_limit) {}

brastack::time::Instant ConnectionService::stack_now() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(platform::runtime::now() - clock_base_);
  return brastack::time::Instant::from_micros(elapsed.count());
}

void ConnectionService::lower_wakeup(std::optional<brastack::time::Instant> at) noexcept {
  if (at) next_wakeup_ = next_wakeup_ ? std::min(*next_wakeup_, *at) : *at;
}

platform::runtime::Task<IoError> ConnectionService::run() {
  namespace rt = platform::runtime;
  clock_base_ = rt::now();
  auto& groups = interface_.inner().groups;
  if (groups.len() != 0) co_return peer_budgets::delivery_error(peer_budgets::DeliveryError::Accounting);
  groups.set_limit(socket_limit_);
  peer_budgets_.set_limit(socket_limit_);
  for (;;) {
    if (auto stopped = cycle()) co_return std::move(*stopped);

    // Sleep until a stream, the packet input, egress room or the next deadline.
    const brastack::time::Instant now = stack_now();
    const bool egress_room = device_.has_transmit_capacity();
    std::optional<brastack::time::Duration> delay;
    if (next_wakeup_) delay = *next_wakeup_ > now ? *next_wakeup_ - now : brastack::time::Duration{};
    // The poll delay is when a socket wants to send. Without a free outbound slot nothing
    // can be sent, and the wait below ends with the slot; counting a send that is due
    // already would end every wait at once and spin without ever letting the queue's
    // reader run.
    if (egress_room) {
      if (const auto poll_delay = interface_.poll_delay(now, sockets_)) {
        delay = delay ? std::min(*delay, *poll_delay) : *poll_delay;
      }
    }
    const auto sleep_for = [&] { return std::chrono::microseconds(delay->total_micros()); };
    if (egress_room) {
      if (device_.input_pending() || (delay && *delay == brastack::time::Duration{})) {
        co_await rt::yield_now();
      } else if (delay) {
        co_await rt::select(stream_notify_.notified(), input_notify_.notified(), rt::sleep(sleep_for()));
      } else {
        co_await rt::select(stream_notify_.notified(), input_notify_.notified());
      }
    } else {
      std::optional<std::expected<void, IoError>> capacity;
      if (delay) {
        auto woken = co_await rt::select(stream_notify_.notified(), device_.wait_for_transmit_capacity(),
                                         rt::sleep(sleep_for()));
        if (woken.index() == 1) capacity = std::move(std::get<1>(woken));
      } else {
        auto woken = co_await rt::select(stream_notify_.notified(), device_.wait_for_transmit_capacity());
        if (woken.index() == 1) capacity = std::move(std::get<1>(woken));
      }
      if (capacity && !*capacity) co_return IoError::broken_pipe("channel closed");
    }
  }
}

std::optional<IoError> ConnectionService::cycle() {
  now_ = stack_now();
  next_wakeup_.reset();
  if (auto stopped = intake()) return stopped;

  const auto poll_started = std::chrono::steady_clock::now();
  const bool changed = interface_.poll(now_, device_, sockets_);
  if (const auto failure = interface_.inner().groups.pending_failure())
    return peer_budgets::delivery_error(*failure);
  if (changed && platform::log::enabled(service_detail::LOG_TARGET, platform::log::Level::Trace)) {
    const auto cost = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                            poll_started);
    VLOG_RATE_LIMITED(
        platform::log::Level::Trace, service_detail::LOG_INTERVAL, service_detail::LOG_TARGET,
        "VirtDevice::poll costed " + brastack::time::to_string(brastack::time::Duration::from_micros(
                                         static_cast<std::uint64_t>(cost.count()))));
  }

  if (auto stopped = socket_pass()) return stopped;
  lower_wakeup(give_up_lines_.flush(now_));
  if (auto stopped = removal()) return stopped;
  if (auto stopped = peer_updates()) return stopped;
  return grants();
}

std::optional<IoError> ConnectionService::intake() {
  for (;;) {
    auto creation = creations_.try_recv();
    if (!creation) return std::nullopt;
    // The connection whose place the new one takes (half-open, or in TIME-WAIT) goes first,
    // so the stack never holds more sockets (and peers) than it has permits.
    if (creation->evicted) {
      // A connection that replaces one in TIME-WAIT keeps that one's registration.
      if (auto stopped =
              evict(*creation->evicted, creation->registration ? nullptr : &creation->registration))
        return stopped;
    }
    if (!creation->registration) return service_detail::stop("TCP removal lost socket state");
    const brastack::wire::ip::Address peer = to_wire(creation->registration->tuple().source.ip);
    auto handle = peer_budgets_.get_or_insert(peer, interface_.inner(), socket_buffer_bytes_, now_);
    if (!handle) return std::move(handle.error());
    peer_budgets::PeerRetainedBytes* budget = peer_budgets_.get(*handle);
    if (budget == nullptr) return service_detail::stop("TCP admission lost peer budget");
    if (auto bound = creation->socket.bind_delivery_group(budget->delivery_group); !bound) {
      return peer_budgets::delivery_error(bound.error());
    }
    if (!service_detail::add_checked(budget->socket_count, 1))
      return service_detail::stop("TCP peer socket count overflow");
    const Handle socket = sockets_.add(std::move(creation->socket));
    {
      std::lock_guard guard(creation->control->lock);
      creation->control->socket_slot = socket.index;
    }
    retained_.emplace(socket, RetainedSocket{std::move(*creation->registration), std::move(creation->control),
                                             *handle, 0, grant_order_.size(), std::nullopt, {}});
    grant_order_.push_back(socket);
  }
}

std::optional<IoError> ConnectionService::evict(
    TcpSocketControl& control, std::optional<packet_input::SocketRegistration>* registration) {
  std::optional<std::size_t> slot;
  {
    std::lock_guard guard(control.lock);
    slot = control.socket_slot;
    // Only a connection in TIME-WAIT had closed in order before it gave way; what its reader
    // had not taken yet goes with it.
    service_detail::end_sending(control, control.time_wait_rcv_nxt.has_value());
    service_detail::end_receiving(control, false);
  }
  if (!slot) return std::nullopt;  // its socket is gone already
  const Handle handle{*slot};
  auto found = retained_.find(handle);
  if (found == retained_.end()) return service_detail::stop("TCP removal lost socket state");
  service_detail::ServiceSocket& socket = sockets_.get<service_detail::ServiceSocket>(handle);
  VLOG_RATE_LIMITED(platform::log::Level::Trace, service_detail::LOG_INTERVAL, service_detail::LOG_TARGET,
                    "replacing TCP connection, " + service_detail::state_name(socket));
  // Removed before it could send anything more: no reset goes to what is most often a
  // spoofed source, or to a peer that opens the connection again.
  socket.abort();
  if (auto stopped = refund(socket, found->second)) return stopped;
  return remove(handle, registration);
}

std::optional<IoError> ConnectionService::refund(service_detail::ServiceSocket& socket,
                                                 RetainedSocket& retained) {
  const std::uint64_t charge =
      socket.state() == service_detail::SocketState::Closed ? 0 : socket.send_queue();
  if (retained.retained_bytes < charge)
    return service_detail::stop("TCP retained bytes grew without admission");
  peer_budgets::PeerRetainedBytes* peer = peer_budgets_.get(retained.peer);
  if (peer == nullptr) return service_detail::stop("TCP socket lost its peer budget");
  const std::uint64_t refunded = retained.retained_bytes - charge;
  if (peer->retained_bytes < refunded)
    return service_detail::stop("TCP retained byte refund exceeds peer charge");
  peer->retained_bytes -= refunded;
  retained.retained_bytes = charge;
  return std::nullopt;
}

std::optional<IoError> ConnectionService::socket_pass() {
  closed_sockets_.clear();
  egress_had_room_ = device_.has_transmit_capacity();
  for (auto& [handle, retained] : retained_) {
    if (auto stopped = visit(handle, retained)) return stopped;
  }
  return std::nullopt;
}

std::optional<IoError> ConnectionService::visit(Handle handle, RetainedSocket& retained) {
  using service_detail::LOG_TARGET;
  // The interface is told of every change below that bears on what the socket sends.
  service_detail::ServiceSocket& socket = sockets_.get_unchanged<service_detail::ServiceSocket>(handle);
  // While nothing can be sent, time-outs and TIME-WAIT still run out; and a give-up falls
  // due here that the interface has nothing to send for (data waiting with the writer).
  if (const auto due = socket.state_expiration_at(); !egress_had_room_ || (due && *due <= now_)) {
    socket.poll_state_expiration(interface_.inner());
    sockets_.changed(handle);
  }
  if (auto stopped = refund(socket, retained)) return stopped;

  TcpSocketControl& control = *retained.control;
  // What the stream's owner left with a socket now in TIME-WAIT, dropped once the lock is gone.
  std::shared_ptr<void> kept;
  std::lock_guard guard(control.lock);
  auto figures = socket.update_delivery_readiness(interface_.inner(), !control.send_queue.is_empty());
  if (!figures) return peer_budgets::delivery_error(figures.error());
  peer_budgets::PeerRetainedBytes& peer = *peer_budgets_.get(retained.peer);
  if (!peer.touched) {
    peer.touched = true;
    peer.next_expiry.reset();
    peer.max_rto_micros = 0;
    peer.max_segment_bytes = 0;
    peer.sacked_bytes = 0;
    peer.window_held_bytes = 0;
    touched_peers_.push_back(retained.peer);
  }
  peer.sacked_bytes += socket.sacked_bytes();
  peer.window_held_bytes += socket.window_held_bytes();
  peer.max_rto_micros = std::max(peer.max_rto_micros, figures->first);
  peer.max_segment_bytes = std::max(peer.max_segment_bytes, figures->second);
  std::optional<brastack::time::Instant> expiry = socket.state_expiration_at();
  if (expiry) peer.next_expiry = peer.next_expiry ? std::min(*peer.next_expiry, *expiry) : *expiry;

  if (socket.state() == service_detail::SocketState::TimeWait) {
    control.time_wait_rcv_nxt = socket.rcv_nxt().value();
    control.time_wait_snd_nxt = socket.snd_nxt().value();
    // A new SYN may take its socket at once: it holds nothing of its owner's any more.
    kept = std::move(control.kept_until_closed);
  } else {
    control.time_wait_rcv_nxt.reset();
    control.time_wait_snd_nxt.reset();
  }
  if (!control.established && socket.state() != service_detail::SocketState::Listen &&
      socket.state() != service_detail::SocketState::SynReceived &&
      socket.state() != service_detail::SocketState::Closed) {
    control.established = true;
    control.state_notify.notify_waiters();
  }
  if (socket.state() == service_detail::SocketState::Closed) {
    if (const auto given_up = socket.take_given_up()) give_up_lines_.given_up(*given_up, now_);
    service_detail::end_sending(control, socket.closed_in_order());
    // What the device sent before the end is still the stream's: the socket stays until the
    // reader has taken all of it.
    if (control.receive_state == TcpSocketState::Normal && socket.may_recv()) {
      (void)move_received(handle, socket, control);
      if (socket.may_recv()) return std::nullopt;
    }
    service_detail::end_receiving(control, socket.fin_received() || socket.closed_in_order());
    // A reset still owed (an abort, a time-out) goes out before the socket goes: the next
    // poll sends it once the egress has room.
    if (socket.tuple()) return std::nullopt;
    closed_sockets_.push_back(handle);
    VLOG_RATE_LIMITED(platform::log::Level::Trace, service_detail::LOG_INTERVAL, LOG_TARGET,
                      "closed TCP connection");
    return std::nullopt;
  }
  if (control.released && !socket.orphaned()) {
    socket.set_orphaned(now_);
    sockets_.changed(handle);
    expiry = socket.state_expiration_at();
  }
  // A socket waiting in TIME-WAIT or for its FIN's ACK sends nothing more: its growth goes
  // back here.
  socket.release_receive_growth(interface_.inner());
  quiet_send_growth(socket, retained);

  if (control.send_state == TcpSocketState::Close && control.send_queue.is_empty()) {
    VLOG_RATE_LIMITED(platform::log::Level::Trace, service_detail::LOG_INTERVAL, LOG_TARGET,
                      "closing TCP Write Half, " + service_detail::state_name(socket));
    socket.close();
    sockets_.changed(handle);
    expiry = socket.state_expiration_at();
    control.send_state = TcpSocketState::Closing;
  } else if (control.send_state == TcpSocketState::Abort) {
    VLOG_RATE_LIMITED(platform::log::Level::Trace, service_detail::LOG_INTERVAL, LOG_TARGET,
                      "aborting TCP connection, " + service_detail::state_name(socket));
    socket.abort();
    sockets_.changed(handle);
    control.send_queue.clear();
    control.send_state = TcpSocketState::Closed;
    control.receive_state = TcpSocketState::Closed;
    control.reader_notify.notify_one();
    return std::nullopt;
  }

  if (move_received(handle, socket, control)) {
    sockets_.changed(handle);  // the receive window opened
    expiry = socket.state_expiration_at();
  }
  const service_detail::SocketState state = socket.state();
  const bool peer_may_send =
      state == service_detail::SocketState::Established || state == service_detail::SocketState::FinWait1 ||
      state == service_detail::SocketState::FinWait2 || state == service_detail::SocketState::Listen ||
      state == service_detail::SocketState::SynReceived;
  if (control.receive_state == TcpSocketState::Normal && !socket.may_recv() && !peer_may_send) {
    VLOG_RATE_LIMITED(platform::log::Level::Trace, service_detail::LOG_INTERVAL, LOG_TARGET,
                      "closed TCP Read Half, " + service_detail::state_name(socket));
    control.receive_state = TcpSocketState::Closed;
    control.reader_notify.notify_one();
  }
  // Whether something is left to hand the device, and whether the device is still there to take
  // it, for the owner of a stream that let go (a live stream's owner never asks).
  if (control.released) {
    control.orphan_seen = true;
    control.handing_over = !control.send_queue.is_empty() || socket.send_queue() > 0 ||
                           state == service_detail::SocketState::FinWait1 ||
                           state == service_detail::SocketState::Closing ||
                           state == service_detail::SocketState::LastAck;
    control.peer_silent = peer_silent(socket, retained);
  }
  lower_wakeup(expiry);
  return std::nullopt;
}

bool ConnectionService::move_received(Handle handle, service_detail::ServiceSocket& socket,
                                      TcpSocketControl& control) {
  std::size_t moved = 0;
  while (socket.may_recv() && !control.receive_queue.is_full()) {
    auto got = socket.recv(
        [&](std::span<const std::uint8_t> bytes) { return control.receive_queue.enqueue_slice(bytes); });
    if (!got) {
      VLOG_RATE_LIMITED(platform::log::Level::Error, service_detail::LOG_INTERVAL, service_detail::LOG_TARGET,
                        "socket recv error: " + std::string(brastack::socket::tcp::to_string(got.error())) +
                            ", " + service_detail::state_name(socket));
      socket.abort();
      sockets_.changed(handle);
      if (control.receive_state == TcpSocketState::Normal) service_detail::end_receiving(control, false);
      break;
    }
    if (*got == 0) break;
    moved += *got;
  }
  control.receive_waits_for_room = socket.may_recv();
  if (moved > 0) control.reader_notify.notify_one();
  return moved > 0;
}

bool ConnectionService::peer_silent(const service_detail::ServiceSocket& socket, RetainedSocket& retained) {
  const std::optional<brastack::time::Instant> since = socket.silent_since();
  RetainedSocket::Silence& silence = retained.silence;
  if (since != silence.since) {
    silence.since = since;
    // Counted in the timeout as the first unanswered segment went out: the back-off of later
    // re-sends would put the moment off each time.
    const brastack::time::Duration timeout = socket.rtt().retransmission_timeout();
    if (since) silence.from = *since + timeout * service_detail::SILENT_AFTER_TIMEOUTS;
  }
  if (!silence.since) return false;
  if (now_ >= silence.from) return true;
  lower_wakeup(silence.from);
  return false;
}

void ConnectionService::quiet_send_growth(service_detail::ServiceSocket& socket, RetainedSocket& retained) {
  const bool quiet = socket.send_growth() > 0 && socket.send_queue() == 0 && retained.control->send_queue.is_empty();
  if (!quiet) {
    retained.send_quiet_since.reset();
    return;
  }
  if (!retained.send_quiet_since) retained.send_quiet_since = now_;
  const brastack::time::Instant due = *retained.send_quiet_since + SEND_GROWTH_QUIET;
  if (now_ < due) {
    lower_wakeup(due);
    return;
  }
  socket.shrink_send_buffer(interface_.inner());
  retained.send_quiet_since.reset();
  VLOG_RATE_LIMITED(platform::log::Level::Debug, service_detail::LOG_INTERVAL, service_detail::LOG_TARGET,
                    "TCP send buffer back at its first size, its flow quiet",
                    {"send_capacity", static_cast<std::uint64_t>(socket.send_capacity())});
}

std::optional<IoError> ConnectionService::removal() {
  for (const Handle handle : closed_sockets_) {
    if (auto stopped = remove(handle)) return stopped;
  }
  closed_sockets_.clear();
  return std::nullopt;
}

std::optional<IoError> ConnectionService::remove(
    Handle handle, std::optional<packet_input::SocketRegistration>* registration) {
  service_detail::ServiceSocket& socket = sockets_.get<service_detail::ServiceSocket>(handle);
  if (auto detached = socket.detach_delivery_group(interface_.inner().groups); !detached) {
    return peer_budgets::delivery_error(detached.error());
  }
  // What its buffers grew by goes back to the stack's growth budget.
  interface_.inner().buffer_growth.give_back(socket.buffer_growth());
  (void)sockets_.remove(handle);
  auto node = retained_.extract(handle);
  if (node.empty()) return service_detail::stop("TCP removal lost socket state");
  std::shared_ptr<void> kept;
  {
    std::lock_guard guard(node.mapped().control->lock);
    node.mapped().control->socket_slot.reset();
    node.mapped().control->removed = true;
    kept = std::move(node.mapped().control->kept_until_closed);
  }
  if (registration != nullptr) registration->emplace(std::move(node.mapped().registration));
  return remove_accounting(node.mapped());
}

std::optional<IoError> ConnectionService::remove_accounting(RetainedSocket& retained) {
  if (retained.retained_bytes != 0) return service_detail::stop("Closed TCP socket retained byte charge");
  const std::uint64_t index = retained.grant_index;
  const Handle last = grant_order_.back();
  grant_order_[index] = last;
  grant_order_.pop_back();
  if (index < grant_order_.size()) {
    auto moved = retained_.find(grant_order_[index]);
    if (moved == retained_.end()) return service_detail::stop("TCP grant order lost moved socket");
    moved->second.grant_index = index;
  }
  peer_budgets::PeerRetainedBytes* peer = peer_budgets_.get(retained.peer);
  if (peer == nullptr) return service_detail::stop("TCP removal lost peer budget");
  if (peer->socket_count == 0) return service_detail::stop("TCP peer socket count underflow");
  if (--peer->socket_count != 0) return std::nullopt;
  if (peer->retained_bytes != 0) return service_detail::stop("Empty TCP peer retained byte charge");
  auto& inner = interface_.inner();
  if (peer->report) {
    auto report = inner.update_delivery_group(
        peer->delivery_group, now_,
        {0, socket_buffer_bytes_, peer->max_rto_micros, peer->next_expiry, peer->max_segment_bytes});
    if (!report) return peer_budgets::delivery_error(report.error());
    peer->report = *report;
  }
  if (auto removed = inner.remove_delivery_group(peer->delivery_group); !removed) {
    return peer_budgets::delivery_error(removed.error());
  }
  if (auto removed = peer_budgets_.remove(retained.peer.slot, retained.peer.generation); !removed) {
    return std::move(removed.error());
  }
  return std::nullopt;
}

std::optional<IoError> ConnectionService::peer_updates() {
  auto& inner = interface_.inner();
  for (const auto& handle : touched_peers_) {
    peer_budgets::PeerRetainedBytes* peer = peer_budgets_.get(handle);
    if (peer == nullptr) continue;  // removed in this cycle
    peer->touched = false;
    std::uint64_t backing = 0;
    if (__builtin_mul_overflow(peer->socket_count, socket_buffer_bytes_, &backing)) {
      return service_detail::stop("TCP delivery backing capacity overflow");
    }
    auto report = inner.update_delivery_group(
        peer->delivery_group, now_,
        {peer->retained_bytes, backing, peer->max_rto_micros, peer->next_expiry, peer->max_segment_bytes});
    if (!report) return peer_budgets::delivery_error(report.error());
    peer->report = *report;
    peer->allowance_bytes = report->target_bytes;
    lower_wakeup(report->wake_at);
  }
  touched_peers_.clear();
  return std::nullopt;
}

std::optional<IoError> ConnectionService::grants() {
  if (grant_order_.empty()) {
    grant_cursor_ = 0;
    return std::nullopt;
  }
  const std::size_t count = grant_order_.size();
  grant_cursor_ %= count;
  const std::size_t start = grant_cursor_;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t position = (start + k) % count;
    if (auto stopped = grant(grant_order_[position], position)) return stopped;
  }
  return std::nullopt;
}

std::optional<IoError> ConnectionService::grant(Handle handle, std::size_t position) {
  auto found = retained_.find(handle);
  if (found == retained_.end()) return service_detail::stop("TCP grant order lost socket");
  RetainedSocket& retained = found->second;
  peer_budgets::PeerRetainedBytes* peer = peer_budgets_.get(retained.peer);
  if (peer == nullptr) return service_detail::stop("TCP grant lost peer budget");
  // The allowance bounds what is in the network: what the peer SACKed does not count, so
  // new data keeps going out while a recovery repairs the holes below it, and a lost
  // retransmission shows as soon as data sent after it is SACKed (RFC 8985 section 6.2);
  // nor does what a closed window holds back, so that a connection whose application stopped
  // reading leaves the peer's others moving. The send buffers' capacities still bound what
  // is held.
  const std::uint64_t out_of_network = peer->sacked_bytes + peer->window_held_bytes;
  const std::uint64_t in_network = peer->retained_bytes - std::min(peer->retained_bytes, out_of_network);
  if (in_network >= peer->allowance_bytes) return std::nullopt;

  TcpSocketControl& control = *retained.control;
  service_detail::ServiceSocket& socket = sockets_.get_unchanged<service_detail::ServiceSocket>(handle);
  std::lock_guard guard(control.lock);
  std::uint64_t remaining = std::min(peer->allowance_bytes - in_network, GRANT_CAP);
  const auto sendable = [&] {
    return !control.send_queue.is_empty() &&
           (socket.state() == service_detail::SocketState::Established ||
            socket.state() == service_detail::SocketState::CloseWait) &&
           !socket.send_buffer_full();
  };
  // Send auto-tuning: a full buffer that holds the stream's data back from what the peer's
  // allowance lets into the network grows toward it.
  if (socket.send_buffer_full() && !control.send_queue.is_empty() &&
      (socket.state() == service_detail::SocketState::Established ||
       socket.state() == service_detail::SocketState::CloseWait)) {
    socket.grow_send_buffer(interface_.inner(), static_cast<std::size_t>(peer->allowance_bytes - in_network));
  }
  // A socket with nothing to send keeps the deadline its visit reported.
  if (!sendable()) return std::nullopt;
  sockets_.changed(handle);
  while (remaining > 0 && sendable()) {
    auto moved = socket.send([&](std::span<std::uint8_t> space) {
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(space.size(), remaining));
      return control.send_queue.dequeue_slice(space.first(room));
    });
    if (!moved) {
      VLOG_RATE_LIMITED(platform::log::Level::Error, service_detail::LOG_INTERVAL,
                        service_detail::LOG_TARGET, "TCP send failed",
                        {"error", brastack::socket::tcp::to_string(moved.error())},
                        {"state", brastack::socket::tcp::short_name(socket.state())});
      socket.abort();
      if (control.send_state == TcpSocketState::Normal) control.send_state = TcpSocketState::Closed;
      break;
    }
    if (*moved == 0) return service_detail::stop("TCP grant made no progress");
    if (!service_detail::add_checked(retained.retained_bytes, *moved))
      return service_detail::stop("TCP socket retained charge overflow");
    if (!service_detail::add_checked(peer->retained_bytes, *moved))
      return service_detail::stop("TCP peer retained charge overflow");
    if (auto admitted = interface_.inner().admit_delivery_bytes(peer->delivery_group, *moved); !admitted) {
      return peer_budgets::delivery_error(admitted.error());
    }
    grant_cursor_ = (position + 1) % grant_order_.size();
    remaining -= *moved;
  }
  // A grant rarely ends on a segment boundary (16,384 = 11 x 1,460 + 324). While the stream
  // has more bytes queued, the short tail waits for the next grant rather than going out on
  // its own; once the queue is empty it goes at once. A held tail never waits on an idle
  // connection: it is held only while data is in flight.
  socket.set_nagle_enabled(!control.send_queue.is_empty());
  auto figures = socket.update_delivery_readiness(interface_.inner(), !control.send_queue.is_empty());
  if (!figures) return peer_budgets::delivery_error(figures.error());
  control.writer_notify.notify_one();
  if (!egress_had_room_) socket.poll_state_expiration(interface_.inner());
  lower_wakeup(socket.state_expiration_at());
  return std::nullopt;
}

}  // namespace netstack_brastack::tcp
