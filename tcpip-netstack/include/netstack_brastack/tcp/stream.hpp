#pragma once
// The caller's handles on the stack's TCP side. A TcpStream never touches its socket: it
// exchanges bytes and requests with the connection service through a shared control block
// under a spin lock, and wakes the service through the stack's stream notifier. The
// TcpListener yields every connection the stack admitted.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "brastack/storage/ring_buffer.hpp"
#include "netstack_brastack/io_error.hpp"
#include "netstack_brastack/socket_address.hpp"
#include "netstack_brastack/tcp/socket_pool.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace netstack_brastack::tcp {

enum class TcpSocketState : std::uint8_t { Normal = 0, Abort = 1, Close = 2, Closing = 3, Closed = 4 };

// One atomic byte, taken by compare-and-swap, spinning with a processor pause; held only
// for a copy or a state change, never across a wait.
class SpinLock {
 public:
  void lock() noexcept;
  void unlock() noexcept { flag_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint8_t> flag_{0};
};

struct TcpSocketControl {
  TcpSocketControl(std::size_t send_capacity, std::size_t receive_capacity,
                   platform::runtime::SemaphorePermit lifetime,
                   std::optional<socket_pool::TcpSocketPermit> pool)
      : send_queue(send_capacity),
        receive_queue(receive_capacity),
        lifetime_permit(std::move(lifetime)),
        pool_permit(std::move(pool)) {}

  SpinLock lock;
  brastack::storage::RingBuffer<std::uint8_t> send_queue;     // written by the stream
  brastack::storage::RingBuffer<std::uint8_t> receive_queue;  // read by the stream
  platform::runtime::SemaphorePermit lifetime_permit;
  // Stand in for parked wakers: notify_one wakes the waiting reader or writer, or is kept
  // for the next wait, so no wake-up is lost.
  platform::runtime::Notify writer_notify;
  platform::runtime::Notify reader_notify;
  // Woken (all waiters) when the connection completes its handshake and when it is lost; see
  // `established` and `lost`.
  platform::runtime::Notify state_notify;
  std::optional<socket_pool::TcpSocketPermit> pool_permit;
  TcpSocketState receive_state = TcpSocketState::Normal;
  TcpSocketState send_state = TcpSocketState::Normal;
  // Set by the service when the connection ended without its orderly close (both FINs, ours
  // acknowledged): the device reset it, it timed out, the stack gave it up, or a new
  // connection took its place. Nothing passes either way any more, and the caller's other
  // end has nothing left to wait for.
  bool lost = false;
  // The connection ended so before the device's FIN closed the receive side: what the device
  // sent may be cut short, so the stream reads a reset after the bytes it holds, never an
  // end of stream.
  bool receive_reset = false;
  // The stream let go (dropped, or aborted): nothing more is read or written. The service
  // tells the socket, which resets the connection when new data comes or when the device
  // keeps its window closed on the rest too long.
  bool released = false;
  // The service left received bytes in the socket for want of room in receive_queue: a
  // read that makes room wakes it. Other reads leave it asleep.
  bool receive_waits_for_room = false;
  // Admission's record, kept by the packet input and the connection service (which never
  // run at once): whether the socket has left the handshake, whether a new SYN took this
  // connection's permits (it was half-open or in TIME-WAIT), and the socket's slot while
  // the service holds it.
  bool established = false;
  bool evicted = false;
  std::optional<std::size_t> socket_slot;
  // The number (counted from 1) of the latest packet carrying an ACK for this connection that
  // the packet input queued for the device while the connection was in its handshake: until
  // the device has taken that packet in, the ACK may be the one that completes the handshake.
  std::uint64_t ack_queued_as = 0;
  // RCV.NXT while the socket is in TIME-WAIT: a new SYN for the same endpoints beyond it
  // opens a new connection at once in this one's place (RFC 1122 section 4.2.2.13), whose
  // ISS lies above SND.NXT.
  std::optional<std::uint32_t> time_wait_rcv_nxt;
  std::optional<std::uint32_t> time_wait_snd_nxt;
  // What the stream's owner left with the socket (TcpSocketHandle::keep_until_closed), kept
  // until the service removes the socket or finds it in TIME-WAIT, then dropped outside this
  // lock: dropping it may take locks of the owner's.
  std::shared_ptr<void> kept_until_closed;
  // The service has removed the socket: what is left with it now goes at once.
  bool removed = false;
  // What the service saw of the delivery on its last visit, for the owner of a stream that has
  // let go (TcpSocketHandle::serves_peer): that the stream let go, whether data or our FIN is
  // still queued or unacknowledged, and whether the device answers nothing (it left a re-send
  // or a zero-window probe unanswered for a retransmission timeout).
  bool orphan_seen = false;
  bool handing_over = false;
  bool peer_silent = false;
};

// What the owner of a stream may still do with its connection once the stream has let go (an
// orphan, whose socket lives on): leave something with the socket until the socket ends, and
// give the connection up. It holds the control weakly, keeping nothing alive.
class TcpSocketHandle {
 public:
  TcpSocketHandle() = default;

  // Keeps `kept` until the socket is removed or waits in TIME-WAIT (where a new SYN takes its
  // place anyway), in place of anything kept before; drops it at once when that time has come.
  void keep_until_closed(std::shared_ptr<void> kept) const;
  // Resets the connection, as TcpStream::abort does, whether or not its stream is still held,
  // and drops what was left with the socket at once, its end being certain: from any thread,
  // without a task. No reset once it has closed or waits in TIME-WAIT.
  void give_up() const;
  // Whether the connection still serves its device: data or its FIN is left for the device to
  // take, and the device is alive (it acknowledges, with its window open or closed), however
  // long it takes nothing; the stack's own orphan bounds end one that never takes the rest. A
  // stream that let go so recently that the service has not seen it yet still serves. Takes
  // only the control's lock, a leaf lock, so it may be asked under the caller's own locks (as
  // `opening` may).
  bool serves_peer() const;
  // Whether the connection is still opening: the device's SYN was answered and the ACK that
  // completes the handshake has not come (nor has the connection ended).
  bool opening() const;

 private:
  friend class TcpStream;
  TcpSocketHandle(std::weak_ptr<TcpSocketControl> control, platform::runtime::Notify stream_notify) noexcept
      : control_(std::move(control)), stream_notify_(std::move(stream_notify)) {}

  std::weak_ptr<TcpSocketControl> control_;
  platform::runtime::Notify stream_notify_;
};

class TcpStream {
 public:
  TcpStream(SocketAddress source, SocketAddress destination, platform::runtime::Notify stream_notify,
            std::shared_ptr<TcpSocketControl> control) noexcept;
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&& other) noexcept;
  ~TcpStream();

  // The device's end and the address the device connected to.
  const SocketAddress& source() const noexcept { return source_; }
  const SocketAddress& destination() const noexcept { return destination_; }

  // Bytes copied, 0 at the device's FIN, connection reset once the bytes held before a reset
  // (or a loss) are read; nothing when it would wait.
  std::optional<std::expected<std::size_t, IoError>> try_read(std::span<std::uint8_t> buffer);
  // The count accepted, broken pipe after shutdown, abort or a send failure; nothing when
  // the send queue is full.
  std::optional<std::expected<std::size_t, IoError>> try_write(std::span<const std::uint8_t> bytes);
  // Asks for the orderly close; true once the connection has fully closed.
  bool try_shutdown();

  // As try_read, waiting for bytes: 0 is the device's end of stream, a connection reset the
  // end of a connection that the device reset or the stack lost.
  platform::runtime::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buffer);
  platform::runtime::Task<std::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> bytes);
  // Writes everything, or fails.
  platform::runtime::Task<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes);
  // Completes when the connection has fully closed.
  platform::runtime::Task<void> shutdown();
  // Resets the connection and lets go of the stream.
  void abort() &&;

  // Whether the stack has lost the connection (see TcpSocketControl::lost).
  bool is_lost() const;
  // Completes once the connection has completed its handshake, or has been lost; at once when
  // it has. The wait holds the control, not the stream.
  platform::runtime::Task<void> opened() const;
  // Completes once the stack has lost the connection; never after an orderly close. The wait
  // holds the control, not the stream, so it may outlive a move of the stream.
  platform::runtime::Task<void> lost() const;

  const std::shared_ptr<TcpSocketControl>& control() const noexcept { return control_; }
  // The connection's handle beyond the stream.
  TcpSocketHandle socket_handle() const noexcept { return TcpSocketHandle(control_, stream_notify_); }

 private:
  void release() noexcept;

  SocketAddress source_;
  SocketAddress destination_;
  platform::runtime::Notify stream_notify_;
  std::shared_ptr<TcpSocketControl> control_;
};

class TcpListener {
 public:
  explicit TcpListener(platform::runtime::mpsc::Receiver<TcpStream> accepted) noexcept
      : accepted_(std::move(accepted)) {}

  // The next accepted connection; nothing once the runner has ended and the queue is empty.
  platform::runtime::Task<std::optional<TcpStream>> accept();
  std::optional<TcpStream> try_accept();

 private:
  platform::runtime::mpsc::Receiver<TcpStream> accepted_;
};

}  // namespace netstack_brastack::tcp
