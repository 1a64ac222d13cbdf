#pragma once
// A device's everyday load on a stack, for the gateway's and the Home forwarder's tests: a
// home server that serves downloads (it sends, then closes) and takes uploads (it answers
// "ok" once it has every byte, then closes), and the device's side, which runs a list of
// such transfers a few at a time from blocking kernel sockets and counts how each ended.
// Every transfer the home closes leaves a socket of the device's stack in TIME-WAIT, so a
// load of short transfers soon finds every socket taken while new connections come in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "home_lan/connection_server.hpp"
#include "platform/net/sockaddr.hpp"

namespace mesh_vpn::userspace_gateway::transfer_load {

enum class Kind : std::uint8_t { Download = 'D', Upload = 'U' };

struct Transfer {
  Kind kind;
  std::uint32_t size;
  std::uint32_t seed;
};

// `downloads` and `uploads` of sizes drawn between `smallest` and `largest`, mixed.
inline std::vector<Transfer> mixed_transfers(std::size_t downloads, std::size_t uploads, std::uint32_t smallest,
                                             std::uint32_t largest) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> size(smallest, largest);
  std::vector<Transfer> transfers;
  for (std::size_t i = 0; i < downloads + uploads; ++i) {
    transfers.push_back({i < downloads ? Kind::Download : Kind::Upload, size(random), static_cast<std::uint32_t>(i)});
  }
  std::shuffle(transfers.begin(), transfers.end(), random);
  return transfers;
}

inline std::vector<std::uint8_t> transfer_bytes(const Transfer& transfer) {
  std::vector<std::uint8_t> bytes(transfer.size);
  std::mt19937_64 random(transfer.seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Sends all `count` bytes on a blocking socket: whether it did.
inline bool send_all(int fd, const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t at = 0; at < count;) {
    const ssize_t n = ::send(fd, bytes + at, std::min<std::size_t>(65536, count - at), MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

namespace transfer_load_detail {

inline constexpr std::size_t HEADER = 9;  // kind, size, seed
inline constexpr std::string_view ANSWER = "ok";

inline bool read_exactly(int fd, std::uint8_t* into, std::size_t count) {
  for (std::size_t at = 0; at < count;) {
    const ssize_t n = ::recv(fd, into + at, count - at, 0);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::uint32_t read_u32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

inline void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

inline void serve(int fd) {
  timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  std::uint8_t header[HEADER];
  if (!read_exactly(fd, header, HEADER)) return;
  const Transfer transfer{static_cast<Kind>(header[0]), read_u32(header + 1), read_u32(header + 5)};
  if (transfer.size > (64u << 20)) return;
  const std::vector<std::uint8_t> bytes = transfer_bytes(transfer);
  if (transfer.kind == Kind::Download) {
    (void)send_all(fd, bytes.data(), bytes.size());
    return;  // the server closes first
  }
  std::vector<std::uint8_t> received(bytes.size());
  if (!read_exactly(fd, received.data(), received.size()) || received != bytes) return;
  (void)send_all(fd, reinterpret_cast<const std::uint8_t*>(ANSWER.data()), ANSWER.size());
}

}  // namespace transfer_load_detail

// The home server of the load, listening at `address` (port 0 picks one).
inline std::unique_ptr<home_lan::ConnectionServer> start_server(const home_lan::HomeLan& lan,
                                                                const platform::net::SocketAddr& address) {
  return home_lan::ConnectionServer::start(lan, address, 64, transfer_load_detail::serve);
}

// How the device's transfers ended.
struct Outcome {
  std::size_t whole = 0;
  std::size_t reset = 0;  // refused or reset: the connect, a send or the receive
  std::vector<std::string> others;
};

// One transfer on a new connection to `to`: whole, reset, or why not.
inline std::string run_transfer(const platform::net::SocketAddr& to, const Transfer& transfer, bool& reset) {
  namespace detail = transfer_load_detail;
  reset = false;
  const int fd = ::socket(to.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Generous: on a loaded machine a dropped SYN or segment backs the kernel off for seconds.
  timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const auto native = platform::net::to_native(to);
  const auto failed = [&](const char* step) {
    const int error = errno;
    reset = error == ECONNRESET || error == ECONNREFUSED || error == EPIPE;
    ::close(fd);
    return std::string(step) + ": " + std::strerror(error);
  };
  if (::connect(fd, native.get(), native.length) != 0) return failed("connect");
  std::uint8_t header[detail::HEADER] = {static_cast<std::uint8_t>(transfer.kind)};
  detail::put_u32(header + 1, transfer.size);
  detail::put_u32(header + 5, transfer.seed);
  if (!send_all(fd, header, sizeof header)) return failed("send");
  const std::vector<std::uint8_t> bytes = transfer_bytes(transfer);
  if (transfer.kind == Kind::Upload && !send_all(fd, bytes.data(), bytes.size())) return failed("send");
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) return failed("receive");
    if (n == 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  const std::vector<std::uint8_t> expected =
      transfer.kind == Kind::Download ? bytes : std::vector<std::uint8_t>(detail::ANSWER.begin(), detail::ANSWER.end());
  if (received == expected) return {};
  return "received " + std::to_string(received.size()) + " of " + std::to_string(expected.size()) +
         " bytes, or other ones";
}

// Runs `transfers` to `to`, `at_once` at a time, each on its own connection, from threads
// started in the calling thread's network namespace.
inline Outcome run_transfers(const platform::net::SocketAddr& to, const std::vector<Transfer>& transfers,
                             std::size_t at_once) {
  Outcome outcome;
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < at_once; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < transfers.size();) {
        bool reset = false;
        const std::string failure = run_transfer(to, transfers[i], reset);
        std::lock_guard guard(lock);
        if (failure.empty()) {
          ++outcome.whole;
        } else {
          outcome.reset += reset ? 1 : 0;
          if (!reset) outcome.others.push_back(failure);
          std::fprintf(stderr, "transfer %zu (%s of %u bytes): %s\n", i,
                       transfers[i].kind == Kind::Download ? "download" : "upload", transfers[i].size, failure.c_str());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return outcome;
}

}  // namespace mesh_vpn::userspace_gateway::transfer_load
