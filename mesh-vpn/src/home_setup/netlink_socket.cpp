/*
 * Sends one rtnetlink dump request to the kernel and gathers the whole answer. Each dump() call
 * opens its own socket, marks its request with a sequence number and feeds the datagrams it
 * receives to read_dump_datagram until that reports the end or an error. The records are returned
 * only once complete; an error discards those read so far.
 */
#include "home_setup/netlink_socket.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace mesh_vpn::home_setup::netlink {

namespace netlink_socket_detail {

// Large enough for the kernel's biggest dump datagram (it fills up to 32 KiB).
constexpr std::size_t DUMP_BUFFER_BYTES = 65'536;

// Shared by concurrent dumps. Relaxed order is enough, because the numbers only have to differ and
// no other data depends on them.
std::atomic<std::uint32_t> next_sequence{1};

HomeSetupError system_error(int error) {
  return HomeSetupError::inventory(std::error_code(error, std::system_category()).message());
}

// Closes the socket on each way out of dump(). The returned error is built from errno before this
// destructor runs, so close() cannot change it.
struct DumpSocket {
  int fd;
  ~DumpSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// The request: a header and the family header of its kind, every family.
struct DumpRequest {
  nlmsghdr header;
  union {
    ifinfomsg link;
    ifaddrmsg address;
    rtmsg route;
  } body;
};

}  // namespace netlink_socket_detail

std::expected<DumpRecords, HomeSetupError> dump(std::uint16_t request_type) {
  using namespace netlink_socket_detail;
  const DumpSocket socket{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (socket.fd < 0) return std::unexpected(system_error(errno));

  DumpRequest request;
  // A zero family is AF_UNSPEC, which asks for every family. Clearing everything also covers the
  // bytes of the union beyond a smaller family header, since the full size is sent.
  std::memset(&request, 0, sizeof(request));
  const std::uint32_t sequence = next_sequence.fetch_add(1, std::memory_order_relaxed);
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = request_type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return std::unexpected(system_error(errno));
  }

  DumpRecords records;
  std::vector<std::uint8_t> buffer(DUMP_BUFFER_BYTES);
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof(from);
    // With MSG_TRUNC the call returns the real length of the datagram even when the buffer was too
    // small, which is how the check below notices a cut-off one.
    const ssize_t got = ::recvfrom(socket.fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_error(errno));
    if (static_cast<std::size_t>(got) > buffer.size()) {
      return std::unexpected(HomeSetupError::inventory("netlink reply is malformed"));
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump
    // The buffer is overwritten by the next datagram, which is fine because the records hold
    // copies.
    auto progress = read_dump_datagram(std::span(buffer.data(), static_cast<std::size_t>(got)), sequence, records);
    if (!progress) return std::unexpected(HomeSetupError::inventory(std::move(progress.error())));
    if (*progress == DumpProgress::Done) return records;
  }
}

}  // namespace mesh_vpn::home_setup::netlink
