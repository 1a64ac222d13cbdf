#pragma once
// The Linux kernel's end of the interop tests: a blocking kernel client of the stack's
// address, the bulk transfers either way with the stack's end beside it, and the host's
// buffer sizes.

#include <arpa/inet.h>
#include <linux/tcp.h>  // the kernel's tcp_info, which has tcpi_snd_wnd
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "netstack_brastack/stack.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "tun.hpp"

namespace netstack_test {

// The host's buffers: 393,216 bytes to receive into, which may grow to 4 MiB within the
// flows' reservations, and 819,200 to send from.
inline constexpr std::size_t RECEIVE_BUFFER = 393216;
inline constexpr std::size_t RECEIVE_LIMIT = 4 << 20;
inline constexpr std::size_t SEND_BUFFER = 819200;

// `size` bytes drawn from a generator seeded with `seed`.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// A blocking kernel socket connected to the stack, or -1 and why not.
inline int connect_to_stack(bool ipv6, std::string& error) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(443);
    ::inet_pton(AF_INET6, "2001:db8::10", &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(80);
    ::inet_pton(AF_INET, "192.168.100.10", &v4->sin_addr);
    length = sizeof *v4;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Sender { Kernel, Stack };

// What the kernel's end of a bulk transfer saw.
struct BulkResult {
  bool ok = false;
  std::string error;
  std::uint8_t peer_window_shift = 0;
  std::uint32_t largest_peer_window = 0;  // the largest window the stack announced
};

// The kernel's end: sends the bytes, noting the stack's window after each send, and waits for
// the stack's close; or reads what the stack sends until it closes, and compares.
inline BulkResult kernel_bulk(Sender sender, std::vector<std::uint8_t> bytes) {
  BulkResult result;
  const int fd = connect_to_stack(false, result.error);
  if (fd < 0) return result;
  tcp_info info{};
  socklen_t info_length = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length);
  result.peer_window_shift = info.tcpi_snd_wscale;
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> chunk(65536);
  if (sender == Sender::Kernel) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n =
          ::send(fd, bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) {
        result.error = std::string("send: ") + std::strerror(errno) + " ";
        break;
      }
      at += static_cast<std::size_t>(n);
      info_length = sizeof info;
      ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length);
      result.largest_peer_window = std::max(result.largest_peer_window, info.tcpi_snd_wnd);
    }
    ::shutdown(fd, SHUT_WR);
  }
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      if (n < 0) result.error += std::string("recv: ") + std::strerror(errno) + " ";
      break;
    }
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  if (sender == Sender::Stack && received != bytes) {
    result.error += "received " + std::to_string(received.size()) + " of " + std::to_string(bytes.size()) +
                    " bytes, or other ones";
  } else if (sender == Sender::Kernel && !received.empty()) {
    result.error += "the stack sent bytes";
  }
  result.ok = result.error.empty();
  return result;
}

// The stack's end: reads until the kernel closes and compares, or sends the bytes; then
// closes.
inline platform::runtime::Task<void> stack_bulk(netstack_brastack::tcp::TcpListener* listener, Sender sender,
                      const std::vector<std::uint8_t>* bytes, bool* exact) {
  auto stream = co_await listener->accept();
  if (!stream) co_return;
  if (sender == Sender::Stack) {
    *exact = (co_await stream->write_all(*bytes)).has_value();
  } else {
    std::vector<std::uint8_t> buffer(65536);
    std::size_t at = 0;
    bool same = true;
    while (const std::size_t n = co_await stream->read(buffer)) {
      same = same && at + n <= bytes->size() &&
             std::equal(buffer.begin(), buffer.begin() + n, bytes->begin() + at);
      at += n;
    }
    *exact = same && at == bytes->size();
  }
  co_await stream->shutdown();
}

// The payload bytes the stack's retransmission timer sent again, from the summary it logs
// when the connection's delivery group stops; waits for that summary a while.
inline platform::runtime::Task<std::optional<std::uint64_t>> timeout_resent(test_support::CapturedLog& log) {
  const std::string field = " timeout_retransmitted_payload_bytes=";
  for (int waited = 0; waited < 1000; ++waited) {
    for (const std::string& line : log.lines()) {
      const auto at = line.find(field);
      if (line.find("TCP delivery group stopped") == std::string::npos || at == std::string::npos) continue;
      co_return std::stoull(line.substr(at + field.size()));
    }
    co_await platform::runtime::sleep(std::chrono::milliseconds(10));
  }
  co_return std::nullopt;
}

// Why this machine cannot run the test, if it cannot.
inline std::optional<std::string> tun_missing() {
  auto probe = open_tun("tunprobe");
  if (!probe) {
    return "the kernel interop test needs a TUN device, and this machine gives none (" + probe.error().message() +
           ")";
  }
  ::close(*probe);
  return std::nullopt;
}

}  // namespace netstack_test
