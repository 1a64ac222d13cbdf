/*
 * Sends and receives datagrams without blocking, and suspends a coroutine only when the kernel has
 * refused. Two flags, writable_ and readable_, remember the last known readiness: sends and
 * receives clear them, and the waits on the reactor set them again. A sender tries first and,
 * after would-block, awaits the poller before it tries again, while poll_recv does its own waiting
 * in a loop.
 */
#include "udp_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "../udp/socket_address.hpp"

namespace veltra {

namespace udp_socket_detail {

bool would_block(const std::error_code& error) {
  return error.category() == std::system_category() && (error.value() == EAGAIN || error.value() == EWOULDBLOCK);
}

}  // namespace udp_socket_detail

std::string UdpSocket::debug_string() const {
  return "UdpSocket { fd: " + std::to_string(io_.fd()) + ", state: " + state_.debug_string() + " }";
}

// Takes the shared pointer by value, so the coroutine frame keeps the socket, and with it the
// descriptor, alive while it is suspended.
platform::runtime::Task<IoResult> UdpSocket::wait_writable(std::shared_ptr<UdpSocket> socket) {
  if (!socket->writable_.load(std::memory_order_acquire)) {
    co_await socket->io_.ready(platform::runtime::Interest::Writable);
    socket->writable_.store(true, std::memory_order_release);
  }
  co_return IoResult();
}

// The poller's factory holds a shared pointer to the socket, so the socket must itself be owned by
// one, as wrap_udp_socket arranges.
std::unique_ptr<UdpPoller> UdpSocket::create_io_poller() {
  auto self = std::static_pointer_cast<UdpSocket>(shared_from_this());
  return std::make_unique<UdpPollHelper>([self] { return wait_writable(self); });
}

IoSize UdpSocket::send(const udp::Transmit& transmit) {
  auto sent = state_.send(io_.fd(), transmit);
  if (!sent && udp_socket_detail::would_block(sent.error())) writable_.store(false, std::memory_order_release);
  return sent;
}

IoResult UdpSocket::try_send(const udp::Transmit& transmit) {
  // Only a batch sent datagram by datagram can be taken in part; what the socket refused
  // of it is dropped like a datagram lost on the way.
  const auto sent = send(transmit);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// The answer can be less than the contents when a batch goes out datagram by datagram; the caller
// then has the rest still to send.
IoSize UdpSocket::try_send_partial(const udp::Transmit& transmit) {
  if (transmit.segment_size && *transmit.segment_size == 0) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return send(transmit);
}

platform::runtime::Task<IoSize> UdpSocket::poll_recv(std::span<const platform::MutableByteView> buffers,
                                                     std::span<udp::RecvMeta> meta) {
  const std::size_t wanted = std::min({buffers.size(), meta.size(), udp::UdpSocketState::RECV_BATCH});
  for (;;) {
    if (!readable_.load(std::memory_order_acquire)) {
      // Starting the wait re-arms the descriptor, so datagrams that came since the last
      // receive end it at once.
      co_await io_.ready(platform::runtime::Interest::Readable);
      readable_.store(true, std::memory_order_release);
    }
    auto received = state_.recv(io_.fd(), buffers, meta);
    if (received) {
      // With 8 wanted and 3 received the queue was drained, so the next call waits first. A full
      // batch leaves the flag set, as more may be queued.
      if (*received < wanted && wanted > 1) readable_.store(false, std::memory_order_release);
      co_return received;
    }
    // Would-block is not reported to the caller: it clears the flag and the loop goes back to
    // waiting.
    if (!udp_socket_detail::would_block(received.error())) co_return received;
    readable_.store(false, std::memory_order_release);
  }
}

std::expected<udp::SocketAddress, std::error_code> UdpSocket::local_addr() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(io_.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return udp::socket_address::from_native(local);
}

}  // namespace veltra
