#pragma once
// The Linux kernel's end of the interop tests: its TUN device, a blocking kernel client of
// the stack's address, a kernel server in its place, the bulk transfers either way with the
// stack's end beside it, and the host's buffer sizes.

#include <arpa/inet.h>
#include <linux/tcp.h>  // the kernel's tcp_info, which has tcpi_snd_wnd
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netstack_brastack/stack.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/net_namespace.hpp"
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

// A blocking kernel socket connected to the stack, or -1 and why not; `receive_buffer`, when
// given, is set before connecting, so that the window scale announced fits it.
inline int connect_to_stack(bool ipv6, std::string& error, int receive_buffer = 0) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

// A TUN device up on the kernel client's address, with a route to the stack's side.
inline std::optional<platform::runtime::AsyncFd> client_tun(const std::string& name) {
  auto fd = open_tun(name);
  if (!fd) return std::nullopt;
  auto tun = platform::runtime::AsyncFd::adopt(*fd);
  if (!tun || !test_support::run_command("ip link set " + name + " up mtu 1500") ||
      !test_support::run_command("ip addr add 10.77.0.2/24 dev " + name) ||
      !test_support::run_command("ip route add 192.168.100.0/24 dev " + name)) {
    return std::nullopt;
  }
  return std::move(*tun);
}

// A kernel server at the stack's address, in a network namespace of its own behind a TUN
// device: the other end of the same path, with a kernel where the stack was. It accepts one
// connection, hands it to `serve` and closes it.
class KernelServer {
 public:
  using Serve = std::function<bool(int connection)>;
  // `device`: the name of its TUN device.
  KernelServer(std::string device, Serve serve)
      : thread_([this, device = std::move(device), serve = std::move(serve)] { run(device, serve); }) {}
  KernelServer(const KernelServer&) = delete;
  KernelServer& operator=(const KernelServer&) = delete;
  ~KernelServer() { thread_.join(); }

  // Its TUN device, or -1 when the namespace or the device could not be made.
  int tun_fd() { return tun_fd_.get_future().get(); }
  // What `serve` answered, false without a connection; waits for it.
  bool served() { return served_.get_future().get(); }

 private:
  void run(const std::string& device, const Serve& serve) {
    // The thread alone moves: its sockets and device stay in its namespace after it ends.
    int fd = -1;
    int listener = -1;
    if (::unshare(CLONE_NEWNET) == 0 && test_support::run_command("ip link set lo up")) {
      if (auto opened = open_tun(device)) fd = *opened;
    }
    if (fd >= 0 && test_support::run_command("ip link set " + device + " up mtu 1500") &&
        test_support::run_command("ip addr add 192.168.100.10/24 dev " + device) &&
        test_support::run_command("ip route add 10.77.0.0/24 dev " + device)) {
      listener = listen_on_stack_address();
    }
    if (listener < 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    tun_fd_.set_value(fd);
    if (listener < 0) {
      served_.set_value(false);
      return;
    }
    const int connection = ::accept(listener, nullptr, nullptr);
    served_.set_value(connection >= 0 && serve(connection));
    if (connection >= 0) ::close(connection);
    ::close(listener);
  }
  static int listen_on_stack_address() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{300, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    ::inet_pton(AF_INET, "192.168.100.10", &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::promise<int> tun_fd_;
  std::promise<bool> served_;
  std::thread thread_;
};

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
    while (const std::size_t n = (co_await stream->read(buffer)).value_or(0)) {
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
