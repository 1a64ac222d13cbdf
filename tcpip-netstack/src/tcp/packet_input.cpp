#include "tcp/packet_input.hpp"

#include <chrono>
#include <mutex>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/tcp.hpp"
#include "packet.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace netstack_brastack::tcp::packet_input {

namespace packet_input_detail {

constexpr std::string_view LOG_TARGET = "netstack_brastack::tcp::packet_input";
// Lines a device's packets can cause are kept to one a second.
constexpr auto LOG_INTERVAL = std::chrono::seconds(1);
constexpr std::uint8_t FLAG_SYN = 0x02, FLAG_RST = 0x04, FLAG_ACK = 0x10;

// SYNs answered with cookies: the device's connection is made by the ACK that proves it.
constexpr AdmissionLines COOKIE_LINES{"TCP sockets all taken; new SYNs answered with SYN cookies",
                                      "TCP SYN cookies no longer needed", "syn_cookies", "cookie_periods"};
// A half-open connection whose SYN|ACK has gone unanswered until its first re-send (after the
// socket's first retransmission time-out) may give its place to a proven client; before
// that, its own ACK may still come.
constexpr auto FIRST_RESEND = std::chrono::milliseconds(brastack::socket::tcp::RttEstimator::INITIAL_RTO_MS);
// How often clients waiting for a socket look for one, besides whenever one of them sends.
constexpr auto WAITING_LOOK_INTERVAL = std::chrono::milliseconds(100);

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
  if ((flags & (FLAG_SYN | FLAG_RST | FLAG_ACK)) == FLAG_ACK) return {Inspection::Kind::Forward, tuple(), true};
  if ((flags & FLAG_SYN) == 0 || (flags & FLAG_ACK) != 0) return {Inspection::Kind::Forward, {}};
  return {Inspection::Kind::Syn, tuple(), false, segment, brastack::wire::read_u32(segment, 4)};
}

PacketInput::PacketInput(RunnerConfig config, platform::runtime::Notify stream_notify,
                         platform::runtime::Notify input_notify, device::DeviceInput device_input,
                         mpsc::Receiver<Packet> tcp_inbound, mpsc::Sender<TcpStream> accept_sender,
                         mpsc::Sender<TcpSocketCreation> creation_sender, platform::runtime::Semaphore lifetime,
                         mpsc::Sender<Packet> outbound, std::size_t device_mtu)
    : config_(std::move(config)),
      stream_notify_(std::move(stream_notify)),
      input_notify_(std::move(input_notify)),
      device_input_(std::move(device_input)),
      tcp_inbound_(std::move(tcp_inbound)),
      accept_sender_(std::move(accept_sender)),
      creation_sender_(std::move(creation_sender)),
      lifetime_(std::move(lifetime)),
      outbound_(std::move(outbound)),
      own_{config_.socket_receive, config_.socket_receive_limit, device_mtu},
      cookie_periods_(packet_input_detail::COOKIE_LINES),
      tuples_(std::make_shared<SocketTuples>()) {}

void PacketInput::forward(mpsc::Permit<Packet> slot, Packet packet) {
  std::move(slot).send(std::move(packet));
  ++queued_;
  device_input_.input_pending->store(true, std::memory_order_release);
  input_notify_.notify_one();
}

void PacketInput::note_queued_ack(const SocketTuple& tuple) {
  if (handshaking_.empty()) return;
  const auto found = handshaking_.find(tuple);
  if (found == handshaking_.end()) return;
  const std::shared_ptr<TcpSocketControl> control = found->second.lock();
  bool done = !control;
  if (control) {
    std::lock_guard guard(control->lock);
    done = control->established || control->evicted;
    if (!done) control->ack_queued_as = queued_;
  }
  if (done) handshaking_.erase(found);
}

bool PacketInput::cookies_in_use() {
  return cookies_.made_any() && cookies_.in_use(platform::runtime::now());
}

bool PacketInput::sockets_may_be_short() const noexcept {
  return (lifetime_.available_permits() == 0 || config_.lease) &&
         device_input_.input_pending->load(std::memory_order_acquire);
}

platform::runtime::Task<std::expected<void, IoError>> PacketInput::run() {
  for (;;) {
    std::optional<Packet> packet;
    if (waiting_.empty()) {
      packet = co_await tcp_inbound_.recv();
    } else {
      auto received = co_await platform::runtime::timeout_at(next_waiting_look_, tcp_inbound_.recv());
      // Its time come, the look is not put off by a queue that never runs dry.
      if (!received || platform::runtime::now() >= next_waiting_look_) {
        if (auto served = serve_waiting(); !served) co_return std::unexpected(std::move(served.error()));
      }
      if (!received) continue;
      packet = std::move(*received);
    }
    if (!packet) co_return std::expected<void, IoError>{};
    const Inspection inspection = inspect(*packet);
    if (inspection.kind == Inspection::Kind::Drop) continue;
    if (inspection.kind == Inspection::Kind::Syn) {
      // A SYN for a registered tuple is its connection's, unless that one waits in
      // TIME-WAIT for segments of an older incarnation and the SYN is newer than those.
      const auto registered = tuples_->find(inspection.tuple);
      const bool reopening = registered && *registered && reopens(**registered, inspection.seq);
      if (!registered || reopening) {
        // The service first takes in what is queued for it, so that a connection that closed
        // or went into TIME-WAIT meanwhile gives its socket to this SYN.
        if (!reopening && sockets_may_be_short()) co_await platform::runtime::yield_now();
        auto taken = take_syn(*packet, inspection, reopening ? *registered : nullptr);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        if (*taken != SynOutcome::Admitted) continue;
      }
    } else if (inspection.acknowledges) {
      const bool cookies = cookies_in_use();
      if ((cookies || !waiting_.empty()) && !tuples_->contains(inspection.tuple)) {
        // A waiting client's own cookie may have run out since, but not its wait.
        if (const ProvenClient* client = waiting_.find(inspection.tuple)) {
          auto goes_on = take_waiting_segment(*packet, *client);
          if (!goes_on) co_return std::unexpected(std::move(goes_on.error()));
          if (!*goes_on) continue;
        } else if (cookies) {
          // First the service takes in the ACKs queued before this one: one that completes a
          // handshake keeps its connection from giving way.
          if (sockets_may_be_short()) co_await platform::runtime::yield_now();
          auto taken = take_cookie_ack(*packet, inspection.tuple);
          if (!taken) co_return std::unexpected(std::move(taken.error()));
          if (*taken == CookieAckOutcome::Dropped || *taken == CookieAckOutcome::Waiting) continue;
        }
      }
    }
    auto slot = co_await device_input_.inbound_sender.reserve();
    if (!slot) co_return std::unexpected(IoError::broken_pipe("channel closed"));
    forward(std::move(*slot), std::move(*packet));
    if (inspection.acknowledges) note_queued_ack(inspection.tuple);
  }
}

std::expected<SynOutcome, IoError> PacketInput::take_syn(Packet& packet, const Inspection& syn,
                                                         const std::shared_ptr<TcpSocketControl>& replaced) {
  using namespace packet_input_detail;
  const SocketTuple& tuple = syn.tuple;
  // A socket that freed goes first to a client that proved its cookie and waits for one.
  if (!waiting_.empty() && !replaced) {
    if (auto served = serve_waiting(); !served) return std::unexpected(std::move(served.error()));
    if (!waiting_.empty()) {
      refusals_.refused(AdmissionQueue::SocketLifetime, config_.socket_limit);
      return SynOutcome::Refused;
    }
  }
  // Every resource first, without waiting; no buffer exists until all are held, and the SYN
  // is checked only once something can answer it.
  auto slots = reserve_queue_slots();
  if (!slots) return std::unexpected(std::move(slots.error()));
  if (!*slots) return SynOutcome::Refused;
  Place place;
  if (replaced) {
    if (!validated(packet, syn)) return SynOutcome::Invalid;
    // The connection in TIME-WAIT gives its place, permits and registration to the new one.
    auto eviction = take_permits(replaced);
    if (!eviction) return SynOutcome::Refused;
    place.lifetime = std::move(eviction->lifetime);
    place.pool = std::move(eviction->pool);
    place.eviction.emplace(std::move(*eviction));
  } else {
    auto taken = take_place(false);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (const NoPlace* none = std::get_if<NoPlace>(&*taken)) {
      // A cookie serves a client only if its ACK can then take a place: a half-open
      // connection's that gives way to it. Where connections that completed their handshakes
      // hold every other socket, or half-open ones whose own ACKs may still come, the client
      // would take its connection for open and find none: the SYN is refused instead, and the
      // device sends it again.
      if (!half_open_gives_way()) {
        refusals_.refused(none->queue, none->capacity);
        return SynOutcome::Refused;
      }
      return answer_with_cookie(packet, syn, *none);
    }
    place = std::move(std::get<Place>(*taken));
    if (!validated(packet, syn)) {
      give_back(std::move(place));
      return SynOutcome::Invalid;
    }
  }

  brastack::socket::tcp::Socket socket = make_socket();
  if (auto listening = socket.listen_once(to_wire(tuple.destination), to_wire(tuple.source)); !listening) {
    give_back(std::move(place), listening.error());
    return SynOutcome::Refused;
  }
  if (replaced) {
    std::lock_guard guard(replaced->lock);
    if (replaced->time_wait_snd_nxt) {
      socket.set_initial_sequence_above(brastack::wire::tcp::SeqNumber(*replaced->time_wait_snd_nxt));
    }
  }
  if (auto created = create(tuple, std::move(**slots), std::move(place), std::move(socket), replaced != nullptr);
      !created) {
    return std::unexpected(std::move(created.error()));
  }
  // A socket was had without a proof: cookies are needed no more. (A connection from a
  // cookie takes the place of one that gives way; the sockets may still be all taken.)
  cookie_periods_.recovered();
  return SynOutcome::Admitted;
}

std::expected<CookieAckOutcome, IoError> PacketInput::take_cookie_ack(Packet& packet,
                                                                      const SocketTuple& tuple) {
  using namespace packet_input_detail;
  const auto now = platform::runtime::now();
  const auto syn = proven_by_cookie(packet, tuple, cookies_, own_, now);
  if (!syn) return CookieAckOutcome::NoCookie;
  // Clients that waited longer come first.
  if (!waiting_.empty()) {
    if (auto served = serve_waiting(); !served) return std::unexpected(std::move(served.error()));
  }
  if (waiting_.empty()) {
    auto slots = reserve_queue_slots();
    if (!slots) return std::unexpected(std::move(slots.error()));
    if (*slots) {
      auto taken = take_place(true);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (Place* place = std::get_if<Place>(&*taken)) {
        auto opened = open_proven(tuple, *syn, std::move(**slots), std::move(*place));
        if (!opened) return std::unexpected(std::move(opened.error()));
        return *opened ? CookieAckOutcome::Opened : CookieAckOutcome::Dropped;
      }
    }
  }
  // Its TCP takes the connection for open: it waits for a socket rather than be reset.
  if (waiting_.keep({tuple, *syn, std::move(packet), now + PROVEN_CLIENT_WAIT})) {
    next_waiting_look_ = now + WAITING_LOOK_INTERVAL;
    VLOG_RATE_LIMITED(platform::log::Level::Debug, LOG_INTERVAL, LOG_TARGET,
                      "TCP connection proven by its SYN cookie waits for a socket");
    return CookieAckOutcome::Waiting;
  }
  VLOG_RATE_LIMITED(platform::log::Level::Warn, LOG_INTERVAL, LOG_TARGET,
                    "TCP connection proven by its SYN cookie refused; its ACK dropped",
                    {"reason", "every socket taken, and as many proven clients wait for one as may"},
                    {"waiting", PROVEN_CLIENTS_LIMIT});
  return CookieAckOutcome::Dropped;
}

std::expected<bool, IoError> PacketInput::open_proven(const SocketTuple& tuple,
                                                      const brastack::socket::tcp::AnsweredSyn& syn,
                                                      QueueSlots slots, Place place) {
  brastack::socket::tcp::Socket socket = make_socket();
  if (syn.timestamps) {
    // Its timestamps go on from the cookie's clock (RFC 7323 section 3.2 has them on every
    // segment from here on).
    socket.set_tsval_generator([offset = cookies_.timestamp_offset(tuple)] {
      return SynCookies::timestamp_clock(platform::runtime::now()) + offset;
    });
  }
  if (auto opened = socket.open_answered(syn); !opened) {
    give_back(std::move(place), opened.error());
    return false;
  }
  if (auto created = create(tuple, std::move(slots), std::move(place), std::move(socket), false); !created) {
    return std::unexpected(std::move(created.error()));
  }
  return true;
}

std::expected<void, IoError> PacketInput::serve_waiting() {
  const auto now = platform::runtime::now();
  next_waiting_look_ = now + packet_input_detail::WAITING_LOOK_INTERVAL;
  while (const ProvenClient* client = waiting_.oldest(now)) {
    // A new connection of the same ends (the client gave up and came back) replaces it.
    if (tuples_->contains(client->tuple)) {
      (void)waiting_.take_oldest();
      continue;
    }
    auto device_slot = device_input_.inbound_sender.try_reserve();
    if (!device_slot) {
      if (device_slot.error() == mpsc::TrySendErrorKind::Closed) {
        return std::unexpected(IoError::broken_pipe("channel closed"));
      }
      return {};
    }
    auto slots = reserve_queue_slots();
    if (!slots) return std::unexpected(std::move(slots.error()));
    if (!*slots) return {};
    auto taken = take_place(true);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!std::holds_alternative<Place>(*taken)) return {};
    ProvenClient proven = waiting_.take_oldest();
    auto opened =
        open_proven(proven.tuple, proven.syn, std::move(**slots), std::move(std::get<Place>(*taken)));
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) continue;
    forward(std::move(*device_slot), std::move(proven.ack));
    note_queued_ack(proven.tuple);
  }
  return {};
}

std::expected<bool, IoError> PacketInput::take_waiting_segment(std::span<const std::uint8_t> packet,
                                                               const ProvenClient& client) {
  const SocketTuple tuple = client.tuple;
  const auto segment = parse_segment(packet);
  if (segment && closes_before_data(segment->repr) && segment->repr.seq_number == client.syn.irs + 1) {
    waiting_.forget(tuple);
    return true;
  }
  // It comes again: a socket may have freed meanwhile. Once its connection is open, what it
  // sends goes on to it.
  if (auto served = serve_waiting(); !served) return std::unexpected(std::move(served.error()));
  return waiting_.find(tuple) == nullptr && tuples_->contains(tuple);
}

std::expected<std::optional<PacketInput::QueueSlots>, IoError> PacketInput::reserve_queue_slots() {
  auto listener_slot = accept_sender_.try_reserve();
  if (!listener_slot) {
    if (listener_slot.error() == mpsc::TrySendErrorKind::Closed) {
      return std::unexpected(IoError::broken_pipe("TCP admission receiver closed"));
    }
    refusals_.refused(AdmissionQueue::Listener, accept_sender_.max_capacity());
    return std::nullopt;
  }
  auto creation_slot = refusals_.try_reserve(creation_sender_, AdmissionQueue::SocketCreation);
  if (!creation_slot) return std::unexpected(std::move(creation_slot.error()));
  if (!*creation_slot) return std::nullopt;
  return QueueSlots{std::move(*listener_slot), std::move(**creation_slot)};
}

std::expected<std::variant<PacketInput::Place, PacketInput::NoPlace>, IoError> PacketInput::take_place(bool proven) {
  Place place;
  if (auto lifetime = lifetime_.try_acquire()) {
    place.lifetime = std::move(*lifetime);
  } else {
    if (lifetime.error() == platform::runtime::TryAcquireError::Closed) {
      return std::unexpected(IoError::broken_pipe("TCP socket admission closed"));
    }
    place.eviction = evict(proven);
    if (!place.eviction) return NoPlace{AdmissionQueue::SocketLifetime, config_.socket_limit};
  }
  if (config_.lease && !place.eviction) {
    if (auto permit = config_.lease->try_reserve()) {
      place.pool.emplace(std::move(*permit));
    } else {
      place.eviction = evict(proven);
      if (!place.eviction) {
        return NoPlace{permit.error().kind == socket_pool::LeaseRefusal::Kind::LeaseCapacity
                           ? AdmissionQueue::SharedLeaseCapacity
                           : AdmissionQueue::SharedElasticCapacity,
                       permit.error().limit};
      }
    }
  }
  if (place.eviction) {
    // The new connection takes the evicted one's place with both its permits. A fresh
    // lifetime permit goes back at once: the service removes the evicted socket before it
    // takes in this one.
    place.lifetime = std::move(place.eviction->lifetime);
    place.pool = std::move(place.eviction->pool);
  }
  return place;
}

std::optional<PacketInput::Eviction> PacketInput::evict(bool proven) {
  if (auto eviction = evict_time_wait()) return eviction;
  if (!proven) return std::nullopt;
  return evict_oldest_half_open();
}

std::optional<PacketInput::Eviction> PacketInput::evict_time_wait() {
  // A connection enters TIME-WAIT only on a segment from its peer, and the service marks it in
  // the cycle that takes that segment in: while the device has taken nothing in since a
  // search found none, there is none, and a flood of SYNs answered with cookies, which never
  // reach the device, does not search each time.
  const std::uint64_t taken = device_input_.taken->load(std::memory_order_acquire);
  if (no_time_wait_as_of_ == taken) return std::nullopt;
  const std::shared_ptr<TcpSocketControl> closed = tuples_->one_in_time_wait();
  bool usable = closed != nullptr;
  if (closed) {
    std::lock_guard guard(closed->lock);
    usable = !config_.lease || closed->pool_permit;
  }
  if (!usable) {
    no_time_wait_as_of_ = taken;
    return std::nullopt;
  }
  // Its close is over: nothing is given up.
  VLOG_RATE_LIMITED(platform::log::Level::Trace, packet_input_detail::LOG_INTERVAL,
                    packet_input_detail::LOG_TARGET, "TCP connection in TIME-WAIT gives its socket to a new one");
  return take_permits(closed);
}

std::deque<PacketInput::HalfOpen>::iterator PacketInput::oldest_half_open() {
  // An ACK that completes a handshake may still wait in the device's queue (while the device
  // egress is full the service takes nothing in). The service marks a connection established
  // in the very cycle that takes its ACK, with no suspension in between: a connection none of
  // whose ACKs waits there has not completed its handshake.
  const std::uint64_t taken = device_input_.taken->load(std::memory_order_acquire);
  for (auto entry = half_open_.begin(); entry != half_open_.end();) {
    const std::shared_ptr<TcpSocketControl> control = entry->control.lock();
    bool gone = !control;
    bool acknowledged = false;
    if (control) {
      std::lock_guard guard(control->lock);
      gone = control->established || control->evicted || (config_.lease && !control->pool_permit);
      acknowledged = control->ack_queued_as > taken;
    }
    if (gone) {
      entry = half_open_.erase(entry);
    } else if (acknowledged) {
      ++entry;
    } else {
      return entry;
    }
  }
  return half_open_.end();
}

bool PacketInput::half_open_gives_way() {
  const auto entry = oldest_half_open();
  return entry != half_open_.end() &&
         platform::runtime::now() - entry->admitted >= packet_input_detail::FIRST_RESEND;
}

std::optional<PacketInput::Eviction> PacketInput::evict_oldest_half_open() {
  if (!half_open_gives_way()) return std::nullopt;
  const auto entry = oldest_half_open();
  const std::shared_ptr<TcpSocketControl> control = entry->control.lock();
  const auto unanswered = platform::runtime::now() - entry->admitted;
  const HalfOpen given_up = std::move(*entry);
  half_open_.erase(entry);
  handshaking_.erase(given_up.tuple);
  if (!control) return std::nullopt;
  VLOG_RATE_LIMITED(platform::log::Level::Warn, packet_input_detail::LOG_INTERVAL,
                    packet_input_detail::LOG_TARGET, "half-open TCP connection given up for a proven client",
                    {"reason", "every socket taken; a client's ACK proved its SYN cookie"},
                    {"unanswered_ms", static_cast<std::uint64_t>(
                                          std::chrono::duration_cast<std::chrono::milliseconds>(unanswered).count())});
  auto eviction = take_permits(control);
  if (eviction) {
    eviction->tuple = given_up.tuple;
    eviction->admitted = given_up.admitted;
  }
  return eviction;
}

std::optional<PacketInput::Eviction> PacketInput::take_permits(
    const std::shared_ptr<TcpSocketControl>& control) {
  std::lock_guard guard(control->lock);
  if (control->evicted) return std::nullopt;
  control->evicted = true;
  return Eviction{control, std::move(control->lifetime_permit), std::exchange(control->pool_permit, {}), {}, {}};
}

bool PacketInput::reopens(TcpSocketControl& control, std::uint32_t seq) {
  std::lock_guard guard(control.lock);
  return !control.evicted && control.time_wait_rcv_nxt &&
         brastack::wire::tcp::SeqNumber(seq) > brastack::wire::tcp::SeqNumber(*control.time_wait_rcv_nxt);
}

brastack::socket::tcp::Socket PacketInput::make_socket() const {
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
  return socket;
}

std::expected<void, IoError> PacketInput::create(const SocketTuple& tuple, QueueSlots slots, Place place,
                                                 brastack::socket::tcp::Socket socket, bool registered) {
  using namespace packet_input_detail;
  VLOG_RATE_LIMITED(platform::log::Level::Trace, LOG_INTERVAL, LOG_TARGET,
                    "created TCP connection for " + platform::net::to_string(tuple.source) + " <-> " +
                        platform::net::to_string(tuple.destination));
  auto control = std::make_shared<TcpSocketControl>(config_.stream_send, config_.stream_receive,
                                                    std::move(place.lifetime), std::move(place.pool));
  std::optional<SocketRegistration> registration;
  if (registered) {
    tuples_->rebind(tuple, control);
  } else {
    auto registering = SocketTuples::register_tuple(tuples_, tuple.source, tuple.destination, control);
    if (!registering) return std::unexpected(std::move(registering.error()));
    registration.emplace(std::move(*registering));
  }
  remember_half_open(tuple, control);
  std::move(slots.creation)
      .send(TcpSocketCreation{std::move(socket), std::move(registration), control,
                              place.eviction ? std::move(place.eviction->control) : nullptr});
  std::move(slots.listener).send(TcpStream(tuple.source, tuple.destination, stream_notify_, std::move(control)));
  refusals_.recovered();
  return {};
}

void PacketInput::give_back(Place place, brastack::socket::tcp::ListenError error) {
  VLOG_RATE_LIMITED(platform::log::Level::Error, packet_input_detail::LOG_INTERVAL, packet_input_detail::LOG_TARGET,
                    "listen error: " + std::string(brastack::socket::tcp::to_string(error)));
  give_back(std::move(place));
}

void PacketInput::give_back(Place place) {
  if (!place.eviction) return;
  Eviction& eviction = *place.eviction;
  {
    std::lock_guard guard(eviction.control->lock);
    eviction.control->lifetime_permit = std::move(place.lifetime);
    eviction.control->pool_permit = std::move(place.pool);
    eviction.control->evicted = false;
  }
  // A connection in TIME-WAIT is found again by its state.
  no_time_wait_as_of_.reset();
  if (!eviction.admitted) return;
  half_open_.push_front({eviction.control, eviction.tuple, *eviction.admitted});
  handshaking_.insert_or_assign(eviction.tuple, eviction.control);
}

void PacketInput::remember_half_open(const SocketTuple& tuple, const std::shared_ptr<TcpSocketControl>& control) {
  if (half_open_.size() >= 2 * config_.socket_limit + 16 || handshaking_.size() >= 2 * config_.socket_limit + 16) {
    prune_half_open();
  }
  half_open_.push_back({control, tuple, platform::runtime::now()});
  handshaking_.insert_or_assign(tuple, control);
}

void PacketInput::prune_half_open() {
  const auto over = [](const std::weak_ptr<TcpSocketControl>& weak) {
    const auto held = weak.lock();
    if (!held) return true;
    std::lock_guard guard(held->lock);
    return held->established || held->evicted;
  };
  std::erase_if(half_open_, [&](const HalfOpen& entry) { return over(entry.control); });
  std::erase_if(handshaking_, [&](const auto& entry) { return over(entry.second); });
}

std::expected<SynOutcome, IoError> PacketInput::answer_with_cookie(Packet& packet, const Inspection& syn,
                                                                   const NoPlace& none) {
  using namespace packet_input_detail;
  // The answer's place first: past what the egress takes, a SYN costs no parse and no hash.
  auto slot = outbound_.try_reserve();
  if (!slot) {
    if (slot.error() == mpsc::TrySendErrorKind::Closed) return std::unexpected(IoError::broken_pipe("channel closed"));
    // As a kernel drops under pressure: the device sends its SYN again.
    VLOG_RATE_LIMITED(platform::log::Level::Debug, LOG_INTERVAL, LOG_TARGET,
                      "SYN|ACK with a SYN cookie dropped: the device's outbound queue is full");
    return SynOutcome::EgressFull;
  }
  const auto checked = validated(packet, syn);
  if (!checked) return SynOutcome::Invalid;
  cookie_periods_.refused(none.queue, none.capacity);
  write_cookie_syn_ack(packet, *checked, cookies_, own_, platform::runtime::now());
  std::move(*slot).send(std::move(packet));
  return SynOutcome::Cookie;
}

std::optional<DeviceSegment> PacketInput::validated(std::span<const std::uint8_t> packet,
                                                    const Inspection& syn) {
  auto checked = validate_initial_syn(packet, syn.segment);
  if (!checked) {
    VLOG_RATE_LIMITED(platform::log::Level::Error, packet_input_detail::LOG_INTERVAL,
                      packet_input_detail::LOG_TARGET, "invalid initial TCP SYN",
                      {"payload_length", syn.segment.size()});
  }
  return checked;
}

}  // namespace netstack_brastack::tcp::packet_input
