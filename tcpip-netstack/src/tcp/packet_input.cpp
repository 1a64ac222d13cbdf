#include "tcp/packet_input.hpp"

#include <chrono>
#include <mutex>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/tcp.hpp"
#include "packet.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace netstack_brastack::tcp::packet_input {

namespace packet_input_detail {

constexpr std::string_view LOG_TARGET = "netstack_brastack::tcp::packet_input";
// Lines a device's packets can cause are kept to one a second.
constexpr auto LOG_INTERVAL = std::chrono::seconds(1);
constexpr std::uint8_t FLAG_SYN = 0x02, FLAG_RST = 0x04, FLAG_ACK = 0x10;

}  // namespace packet_input_detail

namespace mpsc = platform::runtime::mpsc;
using brastack::wire::ip::Protocol;

Inspection inspect(std::span<const std::uint8_t> packet) {
  using namespace packet_input_detail;
  const auto header = packet::parse_ip_header(packet);
  if (!header) {
    VLOG_RATE_LIMITED(platform::log::Level::Error, LOG_INTERVAL, LOG_TARGET, "invalid TCP IP packet: Error");
    return {};
  }
  const std::uint8_t protocol = header->protocol.number();
  if (protocol == Protocol::ICMP || protocol == Protocol::ICMPV6) return {Inspection::Kind::Forward, {}};
  const auto segment = header->payload;
  if (segment.size() < 20 || (segment[12] >> 4) < 5 ||
      static_cast<std::size_t>(segment[12] >> 4) * 4 > segment.size()) {
    VLOG_RATE_LIMITED(platform::log::Level::Error, LOG_INTERVAL, LOG_TARGET, "invalid TCP packet",
                      {"error", "wire::Error"}, {"payload_length", segment.size()});
    return {};
  }
  const std::uint8_t flags = segment[13];
  const auto tuple = [&] {
    return SocketTuple{{from_wire(header->source), brastack::wire::read_u16(segment, 0)},
                       {from_wire(header->destination), brastack::wire::read_u16(segment, 2)}};
  };
  if ((flags & (FLAG_SYN | FLAG_RST | FLAG_ACK)) == FLAG_ACK) return {Inspection::Kind::Forward, tuple(), 0, true};
  if ((flags & FLAG_SYN) == 0 || (flags & FLAG_ACK) != 0) return {Inspection::Kind::Forward, {}};
  if (!validate_initial_syn(packet, segment)) {
    VLOG_RATE_LIMITED(platform::log::Level::Error, LOG_INTERVAL, LOG_TARGET, "invalid initial TCP SYN",
                      {"payload_length", segment.size()});
    return {};
  }
  return {Inspection::Kind::Syn, tuple(), brastack::wire::read_u32(segment, 4)};
}

PacketInput::PacketInput(RunnerConfig config, platform::runtime::Notify stream_notify,
                         platform::runtime::Notify input_notify, device::DeviceInput device_input,
                         mpsc::Receiver<Packet> tcp_inbound, mpsc::Sender<TcpStream> accept_sender,
                         mpsc::Sender<TcpSocketCreation> creation_sender,
                         platform::runtime::Semaphore lifetime)
    : config_(std::move(config)),
      stream_notify_(std::move(stream_notify)),
      input_notify_(std::move(input_notify)),
      device_input_(std::move(device_input)),
      tcp_inbound_(std::move(tcp_inbound)),
      accept_sender_(std::move(accept_sender)),
      creation_sender_(std::move(creation_sender)),
      lifetime_(std::move(lifetime)),
      tuples_(std::make_shared<SocketTuples>()),
      refused_syns_(config_.socket_limit) {}

void PacketInput::forward(mpsc::Permit<Packet> slot, Packet packet) {
  std::move(slot).send(std::move(packet));
  ++queued_;
  device_input_.input_pending->store(true, std::memory_order_release);
  input_notify_.notify_one();
}

void PacketInput::note_queued_ack(const SocketTuple& tuple) {
  const auto control = tuples_->control_of(tuple);
  if (!control) return;
  std::lock_guard guard(control->lock);
  if (!control->established) control->ack_queued_as = queued_;
}

platform::runtime::Task<std::expected<void, IoError>> PacketInput::run() {
  for (;;) {
    std::optional<Packet> packet = co_await tcp_inbound_.recv();
    if (!packet) co_return std::expected<void, IoError>{};
    const Inspection inspection = inspect(*packet);
    if (inspection.kind == Inspection::Kind::Drop) continue;
    auto slot = co_await device_input_.inbound_sender.reserve();
    if (!slot) co_return std::unexpected(IoError::broken_pipe("channel closed"));
    if (inspection.kind == Inspection::Kind::Syn) {
      // A SYN for a registered tuple is its connection's, unless that one waits in
      // TIME-WAIT for segments of an older incarnation and the SYN is newer than those.
      const auto existing = tuples_->control_of(inspection.tuple);
      const bool reopening = existing && reopens(*existing, inspection.seq);
      if (!tuples_->contains(inspection.tuple) || reopening) {
        // A SYN that finds every socket taken may take a half-open connection's: first the
        // service takes in what is queued for it, ACKs that complete handshakes among them; one
        // it cannot take in yet (its egress full) still keeps its connection from giving way.
        // (Whether a pool lease has room is not known before asking it.)
        if (!reopening && (lifetime_.available_permits() == 0 || config_.lease) &&
            device_input_.input_pending->load(std::memory_order_acquire)) {
          co_await platform::runtime::yield_now();
        }
        auto admitted = admit(inspection.tuple, reopening ? existing : nullptr);
        if (!admitted) co_return std::unexpected(std::move(admitted.error()));
        if (!*admitted) continue;  // refused: the slot goes back, the peer retries
      }
    }
    forward(std::move(*slot), std::move(*packet));
    if (inspection.acknowledges) note_queued_ack(inspection.tuple);
  }
}

std::expected<bool, IoError> PacketInput::admit(const SocketTuple& tuple,
                                                const std::shared_ptr<TcpSocketControl>& replaced) {
  using namespace packet_input_detail;
  // Every resource first, without waiting; no buffer exists until all are held.
  auto listener_slot = accept_sender_.try_reserve();
  if (!listener_slot) {
    if (listener_slot.error() == mpsc::TrySendErrorKind::Closed) {
      return std::unexpected(IoError::broken_pipe("TCP admission receiver closed"));
    }
    refusals_.refused(AdmissionQueue::Listener, accept_sender_.max_capacity());
    return false;
  }
  auto creation_slot = refusals_.try_reserve(creation_sender_, AdmissionQueue::SocketCreation);
  if (!creation_slot) return std::unexpected(std::move(creation_slot.error()));
  if (!*creation_slot) return false;
  // With every socket taken, a connection in TIME-WAIT gives its permits to the new SYN, so
  // that a device whose servers close first is not held to as many connections per TIME-WAIT
  // as it has sockets; without one, the oldest half-open connection that is stale does, so
  // that a flood of SYNs that never complete cannot lock out a client that does.
  std::optional<Eviction> eviction;
  platform::runtime::SemaphorePermit lifetime_permit;
  std::optional<socket_pool::TcpSocketPermit> pool_permit;
  if (replaced) {
    // The connection in TIME-WAIT gives its place, permits and registration to the new one.
    eviction = take_permits(replaced);
    if (!eviction) return false;
  } else if (auto lifetime = lifetime_.try_acquire()) {
    lifetime_permit = std::move(*lifetime);
  } else {
    if (lifetime.error() == platform::runtime::TryAcquireError::Closed) {
      return std::unexpected(IoError::broken_pipe("TCP socket admission closed"));
    }
    eviction = evict_one(tuple);
    if (!eviction) {
      refusals_.refused(AdmissionQueue::SocketLifetime, config_.socket_limit);
      refused_syns_.note(tuple, platform::runtime::now());
      return false;
    }
  }
  if (config_.lease && !eviction) {
    if (auto permit = config_.lease->try_reserve()) {
      pool_permit.emplace(std::move(*permit));
    } else {
      eviction = evict_one(tuple);
      if (!eviction) {
        refusals_.refused(permit.error().kind == socket_pool::LeaseRefusal::Kind::LeaseCapacity
                              ? AdmissionQueue::SharedLeaseCapacity
                              : AdmissionQueue::SharedElasticCapacity,
                          permit.error().limit);
        refused_syns_.note(tuple, platform::runtime::now());
        return false;
      }
    }
  }
  if (eviction) {
    // The new connection takes the evicted one's place with both its permits. A fresh
    // lifetime permit goes back at once: the service removes the evicted socket before it
    // takes in this one.
    lifetime_permit = std::move(eviction->lifetime);
    pool_permit = std::move(eviction->pool);
  }

  brastack::socket::tcp::Socket socket{brastack::socket::tcp::SocketBuffer(config_.socket_receive),
                                       brastack::socket::tcp::SocketBuffer(config_.socket_send)};
  socket.set_nagle_enabled(false);
  socket.set_receive_buffer_limit(config_.socket_receive_limit);
  socket.set_send_buffer_limit(config_.socket_send_limit);
  socket.set_orphan_limits(
      {config_.orphan_closed_window.value_or(brastack::socket::tcp::ORPHAN_CLOSED_WINDOW_LIMIT),
       config_.orphan_fin_wait_2.value_or(brastack::socket::tcp::ORPHAN_FIN_WAIT_2_LIMIT)});
  socket.set_silent_peer_limit(config_.silent_peer_limit.value_or(brastack::socket::tcp::SILENT_PEER_LIMIT));
  socket.set_keep_alive(brastack::time::Duration::from_secs(28));
  socket.set_timeout(brastack::time::Duration::from_secs(7200));
  socket.set_quick_ack_count(16);
  if (auto listening = socket.listen_once(to_wire(tuple.destination), to_wire(tuple.source)); !listening) {
    VLOG_RATE_LIMITED(platform::log::Level::Error, LOG_INTERVAL, LOG_TARGET,
                      "listen error: " + std::string(brastack::socket::tcp::to_string(listening.error())));
    if (eviction) {
      restore_half_open(eviction->control, std::move(lifetime_permit), std::move(pool_permit), eviction->admitted);
    }
    return false;
  }
  if (replaced) {
    std::lock_guard guard(replaced->lock);
    if (replaced->time_wait_snd_nxt) {
      socket.set_initial_sequence_above(brastack::wire::tcp::SeqNumber(*replaced->time_wait_snd_nxt));
    }
  }
  VLOG_RATE_LIMITED(platform::log::Level::Trace, LOG_INTERVAL, LOG_TARGET,
                    "created TCP connection for " + platform::net::to_string(tuple.source) + " <-> " +
                        platform::net::to_string(tuple.destination));
  auto control = std::make_shared<TcpSocketControl>(config_.stream_send, config_.stream_receive,
                                                    std::move(lifetime_permit), std::move(pool_permit));
  std::optional<SocketRegistration> registration;
  if (replaced) {
    tuples_->rebind(tuple, control);
  } else {
    auto registered = SocketTuples::register_tuple(tuples_, tuple.source, tuple.destination, control);
    if (!registered) return std::unexpected(std::move(registered.error()));
    registration.emplace(std::move(*registered));
  }
  remember_half_open(control);
  std::move(**creation_slot)
      .send(TcpSocketCreation{std::move(socket), std::move(registration), control,
                              eviction ? std::move(eviction->control) : nullptr});
  std::move(*listener_slot)
      .send(TcpStream(tuple.source, tuple.destination, stream_notify_, std::move(control)));
  refusals_.recovered();
  return true;
}

std::optional<PacketInput::Eviction> PacketInput::evict_one(const SocketTuple& tuple) {
  if (auto eviction = evict_time_wait()) return eviction;
  // A flood that goes on would take each stale place as it comes, before the client's retry:
  // while refused SYNs may come again, a new SYN takes only a place unanswered past that wait.
  const platform::Instant now = platform::runtime::now();
  const bool retries_first = refused_syns_.awaited(now) && !refused_syns_.sent_again(tuple, now);
  return evict_stale_half_open(retries_first ? HALF_OPEN_STALE_AFTER + REFUSED_SYN_AWAITED : HALF_OPEN_STALE_AFTER);
}

std::optional<PacketInput::Eviction> PacketInput::evict_time_wait() {
  const std::shared_ptr<TcpSocketControl> closed = tuples_->one_in_time_wait();
  if (!closed) return std::nullopt;
  {
    std::lock_guard guard(closed->lock);
    if (config_.lease && !closed->pool_permit) return std::nullopt;
  }
  // Its close is over: nothing is given up.
  VLOG_RATE_LIMITED(platform::log::Level::Trace, packet_input_detail::LOG_INTERVAL,
                    packet_input_detail::LOG_TARGET,
                    "TCP connection in TIME-WAIT gives its socket to a new SYN");
  return take_permits(closed);
}

std::optional<PacketInput::Eviction> PacketInput::evict_stale_half_open(platform::Duration stale_after) {
  // An ACK that completes a handshake may still wait in the device's queue (while the device
  // egress is full the service takes nothing in). The service marks a connection established
  // in the very cycle that takes its ACK, with no suspension in between: a connection none of
  // whose ACKs waits there has not completed its handshake.
  const std::uint64_t taken = device_input_.taken->load(std::memory_order_acquire);
  std::optional<platform::Instant> now;
  for (auto entry = half_open_.begin(); entry != half_open_.end();) {
    std::shared_ptr<TcpSocketControl> control = entry->control.lock();
    bool gone = !control;
    bool acknowledged = false;
    if (control) {
      std::lock_guard guard(control->lock);
      gone = control->established || control->evicted || (config_.lease && !control->pool_permit);
      acknowledged = control->ack_queued_as > taken;
    }
    if (gone) {
      entry = half_open_.erase(entry);
      continue;
    }
    if (acknowledged) {
      ++entry;
      continue;
    }
    // The oldest goes stale first: when it is not, no other is.
    if (!now) now = platform::runtime::now();
    const auto unanswered = *now - entry->admitted;
    if (unanswered < stale_after) return std::nullopt;
    const platform::Instant admitted = entry->admitted;
    half_open_.erase(entry);
    VLOG_RATE_LIMITED(platform::log::Level::Warn, packet_input_detail::LOG_INTERVAL,
                      packet_input_detail::LOG_TARGET, "half-open TCP connection given up for a new SYN",
                      {"reason", "every socket taken, its SYN|ACK unanswered"},
                      {"unanswered_ms", static_cast<std::uint64_t>(
                                            std::chrono::duration_cast<std::chrono::milliseconds>(unanswered).count())});
    auto eviction = take_permits(control);
    if (eviction) eviction->admitted = admitted;
    return eviction;
  }
  return std::nullopt;
}

std::optional<PacketInput::Eviction> PacketInput::take_permits(
    const std::shared_ptr<TcpSocketControl>& control) {
  std::lock_guard guard(control->lock);
  if (control->evicted) return std::nullopt;
  control->evicted = true;
  return Eviction{control, std::move(control->lifetime_permit), std::exchange(control->pool_permit, {})};
}

bool PacketInput::reopens(TcpSocketControl& control, std::uint32_t seq) {
  std::lock_guard guard(control.lock);
  return !control.evicted && control.time_wait_rcv_nxt &&
         brastack::wire::tcp::SeqNumber(seq) > brastack::wire::tcp::SeqNumber(*control.time_wait_rcv_nxt);
}

void PacketInput::restore_half_open(const std::shared_ptr<TcpSocketControl>& control,
                                    platform::runtime::SemaphorePermit lifetime,
                                    std::optional<socket_pool::TcpSocketPermit> pool, platform::Instant admitted) {
  {
    std::lock_guard guard(control->lock);
    control->lifetime_permit = std::move(lifetime);
    control->pool_permit = std::move(pool);
    control->evicted = false;
  }
  half_open_.push_front({control, admitted});
}

void PacketInput::remember_half_open(const std::shared_ptr<TcpSocketControl>& control) {
  // Entries of connections that are gone or established are dropped when they reach the
  // front, or all at once when they outnumber the sockets the stack may hold.
  if (half_open_.size() >= 2 * config_.socket_limit + 16) {
    std::erase_if(half_open_, [](const HalfOpen& entry) {
      const auto held = entry.control.lock();
      if (!held) return true;
      std::lock_guard guard(held->lock);
      return held->established || held->evicted;
    });
  }
  half_open_.push_back({control, platform::runtime::now()});
}

}  // namespace netstack_brastack::tcp::packet_input
