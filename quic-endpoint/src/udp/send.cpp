// Sending: one datagram with sendmsg, a batch with one segmentation-offload sendmsg, or,
// where the kernel cannot segment, datagram by datagram with sendmmsg.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "control_messages.hpp"
#include "socket_address.hpp"
#include "veltra/udp/socket_state.hpp"

namespace veltra::udp {

namespace send_detail {

std::expected<std::size_t, std::error_code> send_message(int fd, const msghdr& message) {
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

// A message to `destination` carrying `payload`; both and `iov` must outlive it.
msghdr message_for(socket_address::Native& destination, iovec& iov, platform::ByteView payload) {
  iov.iov_base = const_cast<std::uint8_t*>(payload.data());
  iov.iov_len = payload.size();
  msghdr message{};
  message.msg_name = &destination.storage;
  message.msg_namelen = destination.length;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  return message;
}

// Sends each segment as its own datagram, in as few sendmmsg calls as it takes; answers the
// bytes of the datagrams the kernel took.
std::expected<std::size_t, std::error_code> send_segments(int fd, const Transmit& transmit, std::size_t segment,
                                                          socket_address::Native& destination, bool ipv4_wire) {
  constexpr std::size_t PER_CALL = UdpSocketState::MAX_SEGMENTS;
  control_messages::Buffer control;
  msghdr shared{};
  control_messages::build(shared, control, ipv4_wire, transmit.ecn, transmit.src_ip, std::nullopt);

  const platform::ByteView contents = transmit.contents;
  std::array<iovec, PER_CALL> iovs{};
  std::array<mmsghdr, PER_CALL> messages{};
  std::size_t accepted = 0;
  while (accepted < contents.size()) {
    std::size_t count = 0;
    for (std::size_t at = accepted; at < contents.size() && count < PER_CALL; at += segment, ++count) {
      const auto payload = contents.subspan(at, std::min(segment, contents.size() - at));
      messages[count].msg_hdr = message_for(destination, iovs[count], payload);
      messages[count].msg_hdr.msg_control = shared.msg_control;
      messages[count].msg_hdr.msg_controllen = shared.msg_controllen;
    }
    int sent = -1;
    do {
      sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      // The error is the caller's only when nothing went out; otherwise it will meet it again.
      if (accepted == 0) return std::unexpected(std::error_code(errno, std::system_category()));
      return accepted;
    }
    for (int i = 0; i < sent; ++i) accepted += iovs[static_cast<std::size_t>(i)].iov_len;
    if (static_cast<std::size_t>(sent) < count) return accepted;
  }
  return accepted;
}

}  // namespace send_detail

std::expected<std::size_t, std::error_code> UdpSocketState::send(int fd, const Transmit& transmit) const {
  if (transmit.segment_size && *transmit.segment_size == 0) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto destination = socket_address::to_native(transmit.destination, ipv6_);
  if (!destination) return std::unexpected(destination.error());
  const bool ipv4_wire = !ipv6_ || socket_address::unmapped(transmit.destination.ip).is_v4();
  const std::size_t size = transmit.contents.size();
  const bool batch = transmit.segment_size && *transmit.segment_size < size;

  if (batch && gso_.load(std::memory_order_relaxed)) {
    const std::size_t segment = *transmit.segment_size;
    const std::size_t segments = (size + segment - 1) / segment;
    if (segments <= MAX_SEGMENTS && segment <= std::numeric_limits<std::uint16_t>::max()) {
      iovec iov{};
      msghdr message = send_detail::message_for(*destination, iov, transmit.contents);
      control_messages::Buffer control;
      control_messages::build(message, control, ipv4_wire, transmit.ecn, transmit.src_ip,
                              static_cast<std::uint16_t>(segment));
      const auto sent = send_detail::send_message(fd, message);
      if (sent) return size;
      if (sent.error().value() != EIO) return std::unexpected(sent.error());
      // The kernel cannot segment for this socket or device: stop asking.
      gso_.store(false, std::memory_order_relaxed);
    }
  }
  if (batch) return send_detail::send_segments(fd, transmit, *transmit.segment_size, *destination, ipv4_wire);

  iovec iov{};
  msghdr message = send_detail::message_for(*destination, iov, transmit.contents);
  control_messages::Buffer control;
  control_messages::build(message, control, ipv4_wire, transmit.ecn, transmit.src_ip, std::nullopt);
  const auto sent = send_detail::send_message(fd, message);
  if (!sent) return std::unexpected(sent.error());
  return size;
}

}  // namespace veltra::udp
