#pragma once
// The stack runner's packet input: it reads the TCP inbound queue, checks every packet,
// admits new connections (taking every resource without waiting, before any buffer is
// allocated) and queues what it lets through for the virtual device.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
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
#include "tcp/refused_syns.hpp"
#include "tcp/socket_creation.hpp"

namespace netstack_brastack::tcp::packet_input {

using device::Packet;

// What the packet input does with one packet.
struct Inspection {
  enum class Kind : std::uint8_t { Drop, Forward, Syn } kind = Kind::Drop;
  SocketTuple tuple;      // for a SYN without ACK, and for a segment that acknowledges
  std::uint32_t seq = 0;  // the SYN's sequence number
  bool acknowledges = false;  // a segment with ACK, without SYN or RST
};

// How long a half-open connection keeps its socket whatever SYNs come: a device answers a
// SYN|ACK within a round trip, and one unanswered this long has already been sent again (the
// stack's first retransmission timeout is 700 ms). A device sends a refused SYN again after
// as long (RFC 6298 section 2.1), so a flood's connections are stale by then.
inline constexpr std::chrono::seconds HALF_OPEN_STALE_AFTER{1};

// The checks of one packet, logging what it drops.
Inspection inspect(std::span<const std::uint8_t> packet);

class PacketInput {
 public:
  PacketInput(RunnerConfig config, platform::runtime::Notify stream_notify,
              platform::runtime::Notify input_notify, device::DeviceInput device_input,
              platform::runtime::mpsc::Receiver<Packet> tcp_inbound,
              platform::runtime::mpsc::Sender<TcpStream> accept_sender,
              platform::runtime::mpsc::Sender<TcpSocketCreation> creation_sender,
              platform::runtime::Semaphore lifetime);

  // Success when the TCP inbound queue closes; otherwise the error that stopped admission.
  platform::runtime::Task<std::expected<void, IoError>> run();

  // Admission of a SYN whose tuple has no socket yet, or whose socket in TIME-WAIT the new
  // connection replaces: true when a connection was created (the SYN may go to the device),
  // false when it was refused.
  std::expected<bool, IoError> admit(const SocketTuple& tuple,
                                     const std::shared_ptr<TcpSocketControl>& replaced = nullptr);

  const std::shared_ptr<SocketTuples>& tuples() const noexcept { return tuples_; }
  const AdmissionRefusals& refusals() const noexcept { return refusals_; }

 private:
  // The permits of a connection that gives way to a new one.
  struct Eviction {
    std::shared_ptr<TcpSocketControl> control;
    platform::runtime::SemaphorePermit lifetime;
    std::optional<socket_pool::TcpSocketPermit> pool;
    platform::Instant admitted{};  // a half-open one's, to restore its place
  };
  // An admitted connection that may still be half-open, and when it was admitted.
  struct HalfOpen {
    std::weak_ptr<TcpSocketControl> control;
    platform::Instant admitted;
  };

  void forward(platform::runtime::mpsc::Permit<Packet> slot, Packet packet);
  // Notes that the packet just queued carries an ACK for `tuple`: while it waits for the
  // device, the connection may have completed its handshake and does not give way.
  void note_queued_ack(const SocketTuple& tuple);
  // The permits of a connection that gives way when every socket is taken: one in TIME-WAIT
  // (its close is over; Linux, too, lets go of TIME-WAIT connections when it runs short of
  // them), else the oldest half-open one that is stale; while refused SYNs are awaited, one
  // that is not sent again takes only a connection stale past that wait. A connection in its
  // handshake, or established, never gives way: the SYN is refused and the device sends it
  // again.
  std::optional<Eviction> evict_one(const SocketTuple& tuple);
  std::optional<Eviction> evict_time_wait();
  // The oldest half-open connection unanswered for `stale_after` at least.
  std::optional<Eviction> evict_stale_half_open(platform::Duration stale_after);
  // The permits of a connection that gives way to a new one; nothing when it may not.
  static std::optional<Eviction> take_permits(const std::shared_ptr<TcpSocketControl>& control);
  // A SYN beyond RCV.NXT of a connection in TIME-WAIT reopens it.
  static bool reopens(TcpSocketControl& control, std::uint32_t seq);
  // Gives an evicted connection its permits back when the new one could not be created.
  void restore_half_open(const std::shared_ptr<TcpSocketControl>& control,
                         platform::runtime::SemaphorePermit lifetime,
                         std::optional<socket_pool::TcpSocketPermit> pool, platform::Instant admitted);
  void remember_half_open(const std::shared_ptr<TcpSocketControl>& control);

  RunnerConfig config_;
  platform::runtime::Notify stream_notify_;
  platform::runtime::Notify input_notify_;
  device::DeviceInput device_input_;
  platform::runtime::mpsc::Receiver<Packet> tcp_inbound_;
  platform::runtime::mpsc::Sender<TcpStream> accept_sender_;
  platform::runtime::mpsc::Sender<TcpSocketCreation> creation_sender_;
  platform::runtime::Semaphore lifetime_;
  AdmissionRefusals refusals_;
  std::shared_ptr<SocketTuples> tuples_;
  // Admitted connections, oldest first, that may still be half-open.
  std::deque<HalfOpen> half_open_;
  // Packets queued for the device so far; the device counts those it took in.
  std::uint64_t queued_ = 0;
  RefusedSyns refused_syns_;
};

}  // namespace netstack_brastack::tcp::packet_input
