// Receiving: one message with recvmsg, several with recvmmsg, each with its sender, ECN
// field, local address and coalesced segment size.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "control_messages.hpp"
#include "socket_address.hpp"
#include "veltra/udp/socket_state.hpp"

namespace veltra::udp {

namespace recv_detail {

constexpr std::size_t BATCH = UdpSocketState::RECV_BATCH;

// What the kernel fills for one message. Mostly left uninitialised: the kernel writes the
// sender's address and the control messages it reports, and parsing reads only what it
// wrote (the lengths it answers), so zeroing a whole batch of slots on every call would be
// wasted work. The address part is cleared, so a message without one reads as unspecified.
struct Slot {
  sockaddr_storage source;
  iovec iov;
  alignas(cmsghdr) unsigned char control[control_messages::SPACE];
};

void prepare(msghdr& message, Slot& slot, platform::MutableByteView buffer) {
  std::memset(&slot.source, 0, sizeof(sockaddr_in6));
  slot.iov.iov_base = buffer.data();
  slot.iov.iov_len = buffer.size();
  message = msghdr{};
  message.msg_name = &slot.source;
  message.msg_namelen = sizeof slot.source;
  message.msg_iov = &slot.iov;
  message.msg_iovlen = 1;
  message.msg_control = slot.control;
  message.msg_controllen = sizeof slot.control;
}

RecvMeta describe(const msghdr& message, const Slot& slot, std::size_t length) {
  const control_messages::Received received = control_messages::parse(message);
  return RecvMeta{socket_address::from_native(slot.source), length, received.stride.value_or(length), received.ecn,
                  received.dst_ip};
}

}  // namespace recv_detail

std::expected<std::size_t, std::error_code> UdpSocketState::recv(int fd,
                                                                 std::span<const platform::MutableByteView> buffers,
                                                                 std::span<RecvMeta> meta) const {
  const std::size_t wanted = std::min({buffers.size(), meta.size(), recv_detail::BATCH});
  if (wanted == 0) return 0;
  if (wanted == 1) {
    recv_detail::Slot slot;
    msghdr message;
    recv_detail::prepare(message, slot, buffers[0]);
    for (;;) {
      const ssize_t length = ::recvmsg(fd, &message, MSG_DONTWAIT);
      if (length >= 0) {
        meta[0] = recv_detail::describe(message, slot, static_cast<std::size_t>(length));
        return 1;
      }
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  std::array<recv_detail::Slot, recv_detail::BATCH> slots;
  std::array<mmsghdr, recv_detail::BATCH> messages;
  for (std::size_t i = 0; i < wanted; ++i) {
    recv_detail::prepare(messages[i].msg_hdr, slots[i], buffers[i]);
    messages[i].msg_len = 0;
  }
  int received = -1;
  do {
    received = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(wanted), MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
    meta[i] = recv_detail::describe(messages[i].msg_hdr, slots[i], messages[i].msg_len);
  }
  return static_cast<std::size_t>(received);
}

}  // namespace veltra::udp
