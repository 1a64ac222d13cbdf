#pragma once
// What the asynchronous QUIC layer needs of a runtime and of a UDP socket, as four small
// interfaces shared by the endpoint and its connections, and their implementation on the
// platform runtime (AsyncRuntimeAdapter).
//
// Waiting operations (AsyncTimer::poll, UdpPoller::poll_writable, AsyncUdpSocket::poll_recv)
// answer a Task: awaiting it completes as soon as the condition holds (at once when it
// already does) and never blocks a thread. Dropping the Task while it waits (select,
// timeout, abort) withdraws the wait and loses nothing: a datagram not yet received stays
// in the kernel, a timer keeps its deadline. A wait belongs to the task that awaits it.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "veltra/udp/socket_state.hpp"
#include "veltra/udp/transmit.hpp"

namespace veltra {

using platform::Instant;
using IoResult = std::expected<void, std::error_code>;
using IoSize = std::expected<std::size_t, std::error_code>;

class AsyncUdpSocket;

class AsyncTimer {
 public:
  virtual ~AsyncTimer() = default;
  virtual std::string debug_string() const = 0;
  virtual void reset(Instant deadline) = 0;
  // Completes once the deadline (as it is when the wait starts) has passed.
  virtual platform::runtime::Task<void> poll() = 0;
};

class UdpPoller {
 public:
  virtual ~UdpPoller() = default;
  virtual std::string debug_string() const = 0;
  // Completes when the socket can be written, or with the error that prevents it.
  virtual platform::runtime::Task<IoResult> poll_writable() = 0;
};

// Shared by the endpoint driver (its one reader), every connection driver (writers) and
// the application; every operation takes shared access only.
class AsyncUdpSocket : public std::enable_shared_from_this<AsyncUdpSocket> {
 public:
  virtual ~AsyncUdpSocket() = default;
  virtual std::string debug_string() const = 0;

  // A poller for this socket (held by one connection).
  virtual std::unique_ptr<UdpPoller> create_io_poller() = 0;
  // Sends the whole transmit, or answers the error: would-block (EAGAIN) when the socket
  // cannot take it now.
  virtual IoResult try_send(const udp::Transmit& transmit) = 0;
  // Sends what the socket accepts: at least 1 byte and at most all the contents, short of
  // all only at a segment boundary. A segment size of 0 is refused (EINVAL) unsent.
  virtual IoSize try_send_partial(const udp::Transmit& transmit) = 0;
  // Receives at least one message into the buffers (one message per buffer, described by
  // the record of the same index); answers how many.
  virtual platform::runtime::Task<IoSize> poll_recv(std::span<const platform::MutableByteView> buffers,
                                                    std::span<udp::RecvMeta> meta) = 0;
  virtual std::expected<udp::SocketAddress, std::error_code> local_addr() const = 0;
  virtual std::size_t max_transmit_segments() const = 0;
  virtual std::size_t max_receive_segments() const = 0;
  virtual bool may_fragment() const = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual std::string debug_string() const = 0;

  virtual std::unique_ptr<AsyncTimer> new_timer(Instant deadline) const = 0;
  // Runs the task on its own; nobody waits for it.
  virtual void spawn(platform::runtime::Task<void> task) const = 0;
  // Takes a bound UDP socket (closed on failure).
  virtual std::expected<std::shared_ptr<AsyncUdpSocket>, std::error_code> wrap_udp_socket(int fd) const = 0;
  virtual Instant now() const = 0;
};

// Writability as a poller: each poll_writable makes a fresh wait with the factory.
class UdpPollHelper final : public UdpPoller {
 public:
  using Factory = std::function<platform::runtime::Task<IoResult>()>;

  explicit UdpPollHelper(Factory factory) : factory_(std::move(factory)) {}

  std::string debug_string() const override { return "UdpPollHelper"; }
  platform::runtime::Task<IoResult> poll_writable() override;

 private:
  Factory factory_;
};

// The Runtime of this system: the platform runtime it was made on (inside a task of it).
// Its clock and spawning work from any thread, so that a handle dropped outside the
// runtime still closes its connection on the right clock; sockets are wrapped and timers
// awaited inside the runtime.
class AsyncRuntimeAdapter final : public Runtime {
 public:
  // Offloads are on unless a test compares against the plain path.
  explicit AsyncRuntimeAdapter(udp::Offload offload = {});

  std::string debug_string() const override { return "AsyncRuntimeAdapter"; }
  std::unique_ptr<AsyncTimer> new_timer(Instant deadline) const override;
  void spawn(platform::runtime::Task<void> task) const override;
  std::expected<std::shared_ptr<AsyncUdpSocket>, std::error_code> wrap_udp_socket(int fd) const override;
  Instant now() const override;

 private:
  std::optional<platform::runtime::Handle> runtime_;
  udp::Offload offload_;
};

// An adapter for the platform runtime the calling thread runs inside; null outside one.
std::shared_ptr<Runtime> default_runtime();

}  // namespace veltra
