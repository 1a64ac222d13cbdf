#pragma once
// The stack runner's packet input: it reads the TCP inbound queue, checks every packet's
// headers, admits new connections (taking every resource without waiting, before any buffer
// is allocated, and checking a SYN only then) and queues what it lets through for the virtual
// device. A SYN is answered only
// when the connection its ACK completes will be held: with a socket of its own where one is
// free (or in TIME-WAIT); else, while a half-open connection holds a socket past its SYN|ACK's
// first re-send (whose place the client's ACK may take), with a SYN cookie written straight
// into the device's outbound queue; else not at all, and the device sends it again. An ACK
// that proves its cookie opens the connection in a free place or in the oldest such half-open
// one's; where none is left it waits among the proven clients until one is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "netstack_brastack/device.hpp"
#include "netstack_brastack/io_error.hpp"
#include "netstack_brastack/tcp/runner_config.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "tcp/admission.hpp"
#include "tcp/cookie_handshake.hpp"
#include "tcp/proven_clients.hpp"
#include "tcp/socket_creation.hpp"
#include "tcp/syn_cookie.hpp"

namespace netstack_brastack::tcp::packet_input {

using device::Packet;

// What the packet input does with one packet.
struct Inspection {
  enum class Kind : std::uint8_t { Drop, Forward, Syn } kind = Kind::Drop;
  SocketTuple tuple;          // for a SYN without ACK, and for a segment that acknowledges
  bool acknowledges = false;  // a segment with ACK, without SYN or RST
  // A SYN without ACK: its TCP segment (a view into the packet) and sequence number, not yet
  // checked. Admission checks it (validate_initial_syn) only once it knows it can answer it,
  // so that a flood's SYNs it cannot answer cost no parse.
  std::span<const std::uint8_t> segment{};
  std::uint32_t seq = 0;
};

// The checks of one packet's headers, logging what it drops.
Inspection inspect(std::span<const std::uint8_t> packet);

// What became of a SYN that has no connection.
enum class SynOutcome : std::uint8_t {
  Admitted,    // a connection was created: the SYN goes on to it
  Invalid,     // it cannot open a connection (validate_initial_syn): dropped
  Refused,     // dropped (a queue full, no socket its ACK could take, or proven clients waiting
               // for sockets first); the device sends it again
  Cookie,      // answered with a SYN cookie
  EgressFull,  // a cookie would answer it, but the device's outbound queue is full: dropped, as a
               // kernel drops under pressure, before any work
};

// What became of an ACK of a tuple without a connection while cookies are in use.
enum class CookieAckOutcome : std::uint8_t {
  NoCookie,  // it goes on, and gets the reset of an unknown connection
  Opened,    // its cookie opened the connection: it goes on and completes the handshake
  Waiting,   // no socket could be had: the client waits for one, keeping the packet
  Dropped,   // no socket could be had, and as many clients wait as may
};

class PacketInput {
 public:
  PacketInput(RunnerConfig config, platform::runtime::Notify stream_notify,
              platform::runtime::Notify input_notify, device::DeviceInput device_input,
              platform::runtime::mpsc::Receiver<Packet> tcp_inbound,
              platform::runtime::mpsc::Sender<TcpStream> accept_sender,
              platform::runtime::mpsc::Sender<TcpSocketCreation> creation_sender,
              platform::runtime::Semaphore lifetime, platform::runtime::mpsc::Sender<Packet> outbound,
              std::size_t device_mtu);

  // Success when the TCP inbound queue closes; otherwise the error that stopped admission.
  platform::runtime::Task<std::expected<void, IoError>> run();

  // A SYN (`packet`, which inspect() found one: `syn`) whose tuple has no socket yet, or whose
  // socket in TIME-WAIT the new connection replaces. What may answer it is decided (and taken)
  // before the SYN is checked; answered with a cookie, the packet has become the SYN|ACK and
  // gone.
  std::expected<SynOutcome, IoError> take_syn(Packet& packet, const Inspection& syn,
                                              const std::shared_ptr<TcpSocketControl>& replaced = nullptr);
  // An ACK (`packet`) of a tuple without a connection; a client left waiting keeps the packet.
  std::expected<CookieAckOutcome, IoError> take_cookie_ack(Packet& packet, const SocketTuple& tuple);

  const std::shared_ptr<SocketTuples>& tuples() const noexcept { return tuples_; }
  const AdmissionRefusals& refusals() const noexcept { return refusals_; }
  const AdmissionRefusals& cookie_periods() const noexcept { return cookie_periods_; }

 private:
  // The permits of a connection that gives way to a new one.
  struct Eviction {
    std::shared_ptr<TcpSocketControl> control;
    platform::runtime::SemaphorePermit lifetime;
    std::optional<socket_pool::TcpSocketPermit> pool;
    // A half-open one's, to restore its place.
    SocketTuple tuple;
    std::optional<platform::Instant> admitted;
  };
  // An admitted connection that may still be half-open, and when it was admitted.
  struct HalfOpen {
    std::weak_ptr<TcpSocketControl> control;
    SocketTuple tuple;
    platform::Instant admitted;
  };
  // The slots a new connection takes in the accept and creation queues.
  struct QueueSlots {
    platform::runtime::mpsc::Permit<TcpStream> listener;
    platform::runtime::mpsc::Permit<TcpSocketCreation> creation;
  };
  // The socket a new connection takes: free permits, or those of one that gives way.
  struct Place {
    platform::runtime::SemaphorePermit lifetime;
    std::optional<socket_pool::TcpSocketPermit> pool;
    std::optional<Eviction> eviction;
  };
  // Which limit left no socket.
  struct NoPlace {
    AdmissionQueue queue = AdmissionQueue::SocketLifetime;
    std::uint64_t capacity = 0;
  };

  void forward(platform::runtime::mpsc::Permit<Packet> slot, Packet packet);
  // Notes that the packet just queued carries an ACK for `tuple`: while it waits for the
  // device, the connection may have completed its handshake and does not give way.
  void note_queued_ack(const SocketTuple& tuple);
  // Whether cookies were made lately enough that an ACK of an unknown tuple may carry one.
  bool cookies_in_use();
  // Whether the service should first take in what is queued for it: a socket may be about to
  // free, or an ACK there to complete a handshake. (Whether a pool lease has room is not known
  // before asking it.)
  bool sockets_may_be_short() const noexcept;

  std::expected<std::optional<QueueSlots>, IoError> reserve_queue_slots();
  // A free socket; else, with every socket taken, the one of a connection in TIME-WAIT (its
  // close is over; Linux, too, lets go of TIME-WAIT connections when it runs short of them);
  // else, for a client its cookie proved (it answers, which a half-open connection has not
  // shown), the oldest half-open connection's once its SYN|ACK has gone unanswered until its
  // first re-send (before that, its own ACK may still come). A connection whose handshake
  // completed never gives way.
  std::expected<std::variant<Place, NoPlace>, IoError> take_place(bool proven);
  std::optional<Eviction> evict(bool proven);
  std::optional<Eviction> evict_time_wait();
  // The oldest half-open connection none of whose ACKs waits in the device's queue (the
  // records of connections gone or established are dropped on the way), whether it may give
  // way to a proven client, and its eviction.
  std::deque<HalfOpen>::iterator oldest_half_open();
  bool half_open_gives_way();
  std::optional<Eviction> evict_oldest_half_open();
  // The permits of a connection that gives way to a new one; nothing when it may not.
  static std::optional<Eviction> take_permits(const std::shared_ptr<TcpSocketControl>& control);
  // A SYN beyond RCV.NXT of a connection in TIME-WAIT reopens it.
  static bool reopens(TcpSocketControl& control, std::uint32_t seq);
  // A socket as the stack's connections have it, before its handshake.
  brastack::socket::tcp::Socket make_socket() const;
  // Registers the new connection and hands it to the service and the listener.
  std::expected<void, IoError> create(const SocketTuple& tuple, QueueSlots slots, Place place,
                                      brastack::socket::tcp::Socket socket, bool registered);
  // The new connection's socket could not be opened, or its SYN was invalid: the one that gave
  // way, if one did, gets its permits back.
  void give_back(Place place);
  void give_back(Place place, brastack::socket::tcp::ListenError error);
  // The SYN checked, logged when it cannot open a connection.
  static std::optional<DeviceSegment> validated(std::span<const std::uint8_t> packet, const Inspection& syn);
  void remember_half_open(const SocketTuple& tuple, const std::shared_ptr<TcpSocketControl>& control);
  // Drops the records of connections that are gone or established, once they outnumber what
  // the stack may hold.
  void prune_half_open();
  std::expected<SynOutcome, IoError> answer_with_cookie(Packet& packet, const Inspection& syn,
                                                        const NoPlace& none);
  // Opens the connection of a proven client in `place`; false (the place given back) when its
  // socket could not be opened.
  std::expected<bool, IoError> open_proven(const SocketTuple& tuple,
                                           const brastack::socket::tcp::AnsweredSyn& syn, QueueSlots slots,
                                           Place place);
  // Opens the connections of waiting proven clients, oldest first, while sockets can be had,
  // each taking in the segment that proved it; looks again a while later.
  std::expected<void, IoError> serve_waiting();
  // A segment of a proven client that waits: dropped, unless it is a FIN without data (the
  // client closed before it sent a byte), which ends the wait and gets the reset of an
  // unknown connection. Whether it goes on.
  std::expected<bool, IoError> take_waiting_segment(std::span<const std::uint8_t> packet,
                                                    const ProvenClient& client);

  RunnerConfig config_;
  platform::runtime::Notify stream_notify_;
  platform::runtime::Notify input_notify_;
  device::DeviceInput device_input_;
  platform::runtime::mpsc::Receiver<Packet> tcp_inbound_;
  platform::runtime::mpsc::Sender<TcpStream> accept_sender_;
  platform::runtime::mpsc::Sender<TcpSocketCreation> creation_sender_;
  platform::runtime::Semaphore lifetime_;
  // Where SYN|ACKs with cookies go: the device's outbound queue.
  platform::runtime::mpsc::Sender<Packet> outbound_;
  OwnSynOptions own_;
  AdmissionRefusals refusals_;
  AdmissionRefusals cookie_periods_;
  SynCookies cookies_;
  std::shared_ptr<SocketTuples> tuples_;
  // Admitted connections, oldest first, that may still be half-open; and the same by tuple,
  // for the ACKs that may complete their handshakes. An ACK of any other tuple costs no more
  // than a look into an index that is empty while no handshake is under way.
  std::deque<HalfOpen> half_open_;
  std::unordered_map<SocketTuple, std::weak_ptr<TcpSocketControl>, SocketTupleHash> handshaking_;
  ProvenClients waiting_;
  // When to look for sockets for waiting clients again, while any wait.
  platform::Instant next_waiting_look_{};
  // Packets queued for the device so far; the device counts those it took in.
  std::uint64_t queued_ = 0;
  // The device's count of packets taken in when a search found no connection in TIME-WAIT.
  std::optional<std::uint64_t> no_time_wait_as_of_;
};

}  // namespace netstack_brastack::tcp::packet_input
