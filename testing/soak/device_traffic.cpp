/*
 * Produces the soak's traffic over sockets that the test device opens. Fetches, the bulk flow and
 * the flood share one TCP connect helper that bounds each blocking call, while a lookup uses a
 * connected UDP socket and a deadline of its own. fetch, look_up and flood run on the caller's
 * thread and close their sockets before they return; BulkFlow reads on its own thread and reports
 * through atomics. Failures come back as values: false, an outcome or a count.
 */
#include "device_traffic.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "home_lan/dns_wire.hpp"

namespace soak {

namespace device_traffic_detail {

// Holds for each connect, send and receive, not for a whole fetch: an answer that trickles in may
// take longer than 30 s in total.
constexpr auto FETCH_LIMIT = std::chrono::seconds(30);
constexpr std::uint16_t TYPE_A = 1;

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  return to;
}

// A blocking TCP connection from the device's namespace whose connect, sends and receives
// give up after `limit`; -1 when it fails.
int connect_tcp(const test_device::TestDevice& device, const std::string& server, std::uint16_t port,
                std::chrono::seconds limit) {
  const int fd = device.open_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  // Set before connect, because on Linux SO_SNDTIMEO bounds the connect too; otherwise an
  // unanswered one lasts until the kernel gives up retrying.
  const timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const sockaddr_in to = address_of(server, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace device_traffic_detail

bool fetch(const test_device::TestDevice& device, const std::string& server, std::uint16_t port,
           const std::string& path, std::size_t body_bytes) {
  namespace detail = device_traffic_detail;
  const int fd = detail::connect_tcp(device, server, port, detail::FETCH_LIMIT);
  if (fd < 0) return false;
  // Connection: close makes the server's close the end of the answer, so the loop below reads
  // until recv gives 0; a negative result spoils the fetch.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + server + "\r\nConnection: close\r\n\r\n";
  bool whole = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[16384];
  while (whole) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) whole = false;
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // The body is what follows the blank line: with head_end at 120 and a 16384-byte body the answer
  // has 16508 bytes, and 16508 - 124 = 16384.
  const auto head_end = answer.find("\r\n\r\n");
  return whole && answer.starts_with("HTTP/1.1 200 ") && head_end != std::string::npos &&
         answer.size() - (head_end + 4) == body_bytes;
}

std::string to_string(LookupOutcome outcome) {
  switch (outcome) {
    case LookupOutcome::Answered: return "answered";
    case LookupOutcome::NoAddress: return "answered without an address";
    case LookupOutcome::ServerFailure: return "answered with an error";
    case LookupOutcome::Timeout: return "no answer";
    case LookupOutcome::SocketFailed: return "no socket";
  }
  return "?";
}

LookupOutcome look_up(const test_device::TestDevice& device, const std::string& resolver, const std::string& name,
                      std::uint16_t id, std::chrono::milliseconds limit) {
  namespace detail = device_traffic_detail;
  const int fd = device.open_socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return LookupOutcome::SocketFailed;
  const sockaddr_in to = detail::address_of(resolver, 53);
  const home_lan::WireBytes query = home_lan::wire_query(id, name, detail::TYPE_A);
  LookupOutcome outcome = LookupOutcome::Timeout;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Connecting the UDP socket makes the kernel drop datagrams from other senders. If connect or
  // send fails, the outcome stays Timeout.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
    for (;;) {
      // Worked out anew each round, so stray datagrams can't extend the wait; less than 1 ms left
      // truncates to 0 and ends it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buffer[1500];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      home_lan::WireHeader header;
      // Anything but a response with our id is skipped and the wait goes on, so a refused port
      // also ends as Timeout.
      if (got <= 0 || !home_lan::read_wire_header({buffer, static_cast<std::size_t>(got)}, header) ||
          header.id != id || (header.flags & home_lan::WIRE_QR) == 0) {
        continue;
      }
      // The low four flag bits are the response code, and they come before the answer count: a
      // name that does not exist (code 3) is ServerFailure, code 0 without records is NoAddress.
      outcome = (header.flags & 0x000f) != 0 ? LookupOutcome::ServerFailure
                : header.ancount == 0        ? LookupOutcome::NoAddress
                                             : LookupOutcome::Answered;
      break;
    }
  }
  ::close(fd);
  return outcome;
}

// thread_ is the last member, so the flags and counters that run() uses exist before it starts.
// `device` is kept by reference and must outlive the flow.
BulkFlow::BulkFlow(const test_device::TestDevice& device, std::string server, std::uint16_t port)
    : device_(device), server_(std::move(server)), port_(port), thread_([this] { run(); }) {}

BulkFlow::~BulkFlow() {
  ending_ = true;
  thread_.join();
}

void BulkFlow::run() {
  namespace detail = device_traffic_detail;
  constexpr auto POLL_STEP = std::chrono::milliseconds(200);
  while (!ending_) {
    if (!active_) {
      std::this_thread::sleep_for(POLL_STEP);
      continue;
    }
    const int fd = detail::connect_tcp(device_, server_, port_, std::chrono::seconds(30));
    // A failed connect is an interruption too; the pause keeps a refusing server from being
    // retried, and counted, in a tight loop.
    if (fd < 0) {
      ++interruptions_;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    auto last_progress = std::chrono::steady_clock::now();
    std::vector<char> buffer(256 << 10);
    // Leaving because the flow ends or goes inactive counts no interruption, so checkpoints don't
    // add to the figure.
    while (!ending_ && active_) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(POLL_STEP.count())) > 0) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) {
          ++interruptions_;
          break;
        }
        bytes_ += static_cast<std::uint64_t>(got);
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress > STALL_LIMIT) {
        ++interruptions_;
        break;
      }
    }
    ::close(fd);
  }
}

FloodFigures flood(const test_device::TestDevice& device, const std::string& resolver, std::size_t connections,
                   std::size_t queries, std::chrono::milliseconds stall) {
  namespace detail = device_traffic_detail;
  // Every connection carries the same queries, names of the home's zone with fresh ids.
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < queries; ++i) {
    const home_lan::WireBytes query =
        home_lan::wire_query(static_cast<std::uint16_t>(i), i % 2 == 0 ? "nas.home.arpa" : "media.home.arpa",
                             detail::TYPE_A);
    // Each query follows its length in two bytes, high byte first: 300 would go out as 0x01, 0x2c.
    stream.push_back(static_cast<std::uint8_t>(query.size() >> 8));
    stream.push_back(static_cast<std::uint8_t>(query.size()));
    stream.insert(stream.end(), query.begin(), query.end());
  }
  struct Connection {
    int fd;
    std::size_t written;
  };
  std::vector<Connection> open;
  FloodFigures figures;
  for (std::size_t i = 0; i < connections; ++i) {
    const int fd = detail::connect_tcp(device, resolver, 53, std::chrono::seconds(30));
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Non-blocking only once connected; from here a connection whose buffer is full can't hold up
    // the others.
    open.push_back({fd, 0});
  }
  figures.connected = open.size();
  auto last_progress = std::chrono::steady_clock::now();
  const auto unfinished = [&] {
    return std::any_of(open.begin(), open.end(), [&](const Connection& c) { return c.written < stream.size(); });
  };
  // One clock serves all connections: progress on any of them restarts the stall. With none open
  // the loop is skipped.
  while (unfinished() && std::chrono::steady_clock::now() - last_progress < stall) {
    bool progressed = false;
    for (Connection& c : open) {
      if (c.written == stream.size()) continue;
      const ssize_t sent = ::send(c.fd, stream.data() + c.written, stream.size() - c.written, MSG_NOSIGNAL);
      if (sent > 0) {
        c.written += static_cast<std::size_t>(sent);
        progressed = true;
      }
    }
    if (progressed) {
      last_progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (const Connection& c : open) {
    ::close(c.fd);
    // A whole query counts once all its bytes were taken.
    for (std::size_t at = 0; at + 2 <= c.written;) {
      // With 33-byte frames and 70 bytes taken, `at` goes 33, 66, 99; 99 is past 70, so two
      // queries count. Taken means by the socket, not read by the resolver.
      at += 2 + ((std::size_t{stream[at]} << 8) | stream[at + 1]);
      if (at > c.written) break;
      ++figures.queries_written;
    }
  }
  return figures;
}

}  // namespace soak
