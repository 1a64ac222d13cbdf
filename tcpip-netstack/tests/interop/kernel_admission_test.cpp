// The Linux kernel's TCP as the device of a stack whose every socket is taken: a connection
// in its handshake keeps its socket when the kernel's next SYN comes right behind its own,
// whether the other sockets are held by connections in TIME-WAIT (one of those gives way) or
// by open ones (the second SYN waits for the kernel to send it again); and kernel clients
// whose SYNs find one socket established and the other in a handshake whose ACK is on its
// way connect once sockets free, none told it is connected and then reset; and a burst of
// connections beyond the stack's sockets leaves the kernel no more connected than the stack
// holds, whose closes open nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/kernel_peer.hpp"
#include "../support/packets.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "platform/runtime/blocking.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_admission_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;

constexpr std::size_t SOCKETS = 8;
constexpr std::size_t DOWNLOAD_BYTES = 64 << 10;
constexpr std::string_view REQUEST = "get";

// Each stream's request is answered with the download, then the stack closes first, so its
// socket waits out TIME-WAIT. A stream whose device closes without asking is closed too; one
// the stack loses (it gave the connection up) is counted in `lost`.
Task<void> serve_download(TcpStream stream, const std::vector<std::uint8_t>* bytes, std::size_t* lost) {
  std::vector<std::uint8_t> request(REQUEST.size());
  auto n = co_await stream.read(request);
  if (!n || (*n > 0 && !co_await stream.write_all(*bytes))) {
    ++*lost;
    co_return;
  }
  co_await stream.shutdown();
}

Task<void> serve_all(netstack_brastack::tcp::TcpListener* listener, const std::vector<std::uint8_t>* bytes,
                     std::size_t* lost) {
  while (auto stream = co_await listener->accept())
    rt::spawn(serve_download(std::move(*stream), bytes, lost)).detach();
}

// What one download from the kernel's side saw.
struct Download {
  bool connected = false;
  std::size_t received = 0;
  bool whole = false;
  int error = 0;  // errno of the connect or the receive that failed
};

// A kernel socket connecting to the stack's `address` on port 80: connected when `wait`,
// else with its SYN on its way. -1 and `error` when it failed.
int start_connect(const std::string& address, bool wait, int& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 && (wait || errno != EINPROGRESS)) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits (up to 30 s) for a connect started without waiting, and makes the socket blocking.
bool finish_connect(int fd, int& error) {
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 30'000) != 1) {
    error = ETIMEDOUT;
    return false;
  }
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return error == 0;
}

// Sends `request` on a connected socket and reads to the end of the stream, which should bring
// `expected` bytes; closes it.
Download send_and_read(int fd, std::string_view request, std::size_t expected) {
  Download result;
  result.connected = true;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) result.error = errno;
  std::vector<char> chunk(65536);
  while (result.error == 0) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) result.error = errno;
    if (n <= 0) break;
    result.received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  result.whole = result.error == 0 && result.received == expected;
  return result;
}

// Whether this namespace holds a kernel socket towards port 80 of `address` in a state other
// than ESTABLISHED or TIME-WAIT: a close still under way (the stack's socket is in TIME-WAIT
// only once the kernel's last ACK is taken) or a connect.
bool kernel_closing(const std::string& address) {
  in_addr ip{};
  ::inet_pton(AF_INET, address.c_str(), &ip);
  char remote_wanted[16];
  std::snprintf(remote_wanted, sizeof remote_wanted, "%08X:0050", ip.s_addr);  // as the kernel prints it
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == remote_wanted && state != "01" && state != "06") return true;
  }
  return false;
}

// Waits (up to 20 s) until every close towards the stack is over.
bool closes_done(const std::string& address) {
  for (int pass = 0; pass < 2000 && kernel_closing(address); ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !kernel_closing(address);
}

// Device packets from the TUN into the stack; while `hold` is set they wait (SYNs too unless
// `syns_pass`), and then go in one after another, as two SYNs sent at once arrive over a
// tunnel.
Task<void> gated_tun_to_stack(rt::AsyncFd* tun, netstack_brastack::stack::StackSink* sink,
                              const std::atomic<bool>* hold, bool syns_pass = false) {
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::vector<std::uint8_t>> held;
  for (;;) {
    auto got = co_await rt::timeout(std::chrono::milliseconds(1), tun->io(rt::Interest::Readable, [&] {
      return ::read(tun->fd(), buffer.data(), buffer.size());
    }));
    if (got && !*got) co_return;
    if (got) held.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**got));
    if (hold->load(std::memory_order_acquire)) {
      const auto segment = got && syns_pass ? parse_tcp(held.back()) : std::nullopt;
      if (!segment || segment->repr.control != tcp::Control::Syn || segment->repr.ack_number) continue;
      if (!co_await sink->send(std::move(held.back()))) co_return;
      held.pop_back();
      continue;
    }
    for (auto& packet : std::exchange(held, {})) {
      if (!co_await sink->send(std::move(packet))) co_return;
    }
  }
}

// Who holds every socket of the stack when the two SYNs come.
enum class Holders : std::uint8_t { TimeWait, OpenConnections };

struct AdmissionCase {
  const char* name;
  Holders holders;
  std::size_t rounds;
};

// What the kernel saw in every round: the first connection's download and the second's.
struct Rounds {
  bool ready = false;
  std::vector<Download> first, second;
};

Rounds back_to_back_syns(const AdmissionCase& c, const std::string& address, std::atomic<bool>* hold) {
  Rounds rounds;
  int error = 0;
  std::vector<int> held;
  if (c.holders == Holders::TimeWait) {
    // Downloads the stack closes first, one after another: each leaves a socket in TIME-WAIT
    // for 10 s.
    for (std::size_t i = 0; i < SOCKETS; ++i) {
      const int fd = start_connect(address, true, error);
      if (fd < 0 || !send_and_read(fd, REQUEST, DOWNLOAD_BYTES).whole) return rounds;
    }
  } else {
    // Connections that stay open, one socket short of all.
    for (std::size_t i = 0; i + 1 < SOCKETS; ++i) {
      const int fd = start_connect(address, true, error);
      if (fd < 0) return rounds;
      held.push_back(fd);
    }
  }
  if (!closes_done(address)) return rounds;
  rounds.ready = true;
  for (std::size_t round = 0; round < c.rounds; ++round) {
    // Two connects at once: the second SYN comes right behind the first.
    Download first, second;
    hold->store(true, std::memory_order_release);
    const int fd = start_connect(address, false, first.error);
    const int next = start_connect(address, false, second.error);
    hold->store(false, std::memory_order_release);
    if (fd >= 0 && finish_connect(fd, first.error)) {
      first = send_and_read(fd, REQUEST, DOWNLOAD_BYTES);
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (next >= 0 && c.holders == Holders::OpenConnections && !held.empty()) {
      // Nothing gives way for the second: its SYN is sent again once a connection ends.
      ::close(held.back());
      held.pop_back();
    }
    if (next >= 0 && finish_connect(next, second.error)) {
      second = send_and_read(next, REQUEST, DOWNLOAD_BYTES);
    } else if (next >= 0) {
      ::close(next);
    }
    rounds.first.push_back(first);
    rounds.second.push_back(second);
    if (!closes_done(address)) break;
  }
  for (const int fd : held) ::close(fd);
  (void)closes_done(address);
  return rounds;
}

std::string describe(const std::vector<Download>& downloads) {
  std::string text;
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    if (downloads[i].whole) continue;
    text += "round " + std::to_string(i) + ": " + std::to_string(downloads[i].received) + " bytes, " +
            std::strerror(downloads[i].error) + "; ";
  }
  return text;
}

std::size_t whole(const std::vector<Download>& downloads) {
  return static_cast<std::size_t>(
      std::count_if(downloads.begin(), downloads.end(), [](const Download& d) { return d.whole; }));
}

// A TUN device up on the kernel's side of the `index`th test's link, with a route to
// 192.168.(110 + index).0/24 through it.
std::optional<rt::AsyncFd> kernel_side(std::size_t index) {
  const std::string device = "tunadm" + std::to_string(index);
  auto fd = open_tun(device);
  if (!fd) return std::nullopt;
  auto tun = rt::AsyncFd::adopt(*fd);
  if (!tun || !test_support::run_command("ip link set " + device + " up mtu 1500") ||
      !test_support::run_command("ip addr add 10.81." + std::to_string(index) + ".2/24 dev " + device) ||
      !test_support::run_command("ip route add 192.168." + std::to_string(110 + index) + ".0/24 dev " +
                                 device)) {
    return std::nullopt;
  }
  return std::move(*tun);
}

Task<void> fresh_connection_keeps_its_socket(AdmissionCase c, std::size_t index) {
  const std::string subnet = "192.168." + std::to_string(110 + index);
  auto tun = kernel_side(index);
  CO_ASSERT_TRUE(tun.has_value(), c.name);
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500).tcp_socket_limit(SOCKETS)));
  auto runner = rt::spawn(std::move(*built.runner));
  const auto bytes = pattern(DOWNLOAD_BYTES, index);
  std::size_t lost = 0;
  auto server = rt::spawn(serve_all(&*built.listener, &bytes, &lost));
  ImpairedLink outbound({0, 0, 0, 2});
  std::atomic<bool> hold{false};
  auto to_stack = rt::spawn(gated_tun_to_stack(&*tun, &built.stack.sink(), &hold));
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &outbound));

  auto job = rt::spawn_blocking([c, address = subnet + ".10", hold = &hold] {
    return back_to_back_syns(c, address, hold);
  });
  auto rounds = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
  CO_ASSERT_TRUE(rounds && *rounds, c.name);
  const Rounds& seen = **rounds;
  CO_ASSERT_TRUE(seen.ready, c.name);
  CO_ASSERT_TRUE(seen.first.size() == c.rounds, c.name);
  // The connection in its handshake is never reset to make room, and the one behind it is
  // served too.
  EXPECT_EQ(whole(seen.first), c.rounds) << c.name << ": " << describe(seen.first);
  EXPECT_EQ(whole(seen.second), c.rounds) << c.name << ": " << describe(seen.second);
  // Nor is it given up before its SYN|ACK went out (the kernel would send its SYN again and
  // get in a second later, unharmed): no connection the stack admitted is ever lost.
  EXPECT_EQ(lost, 0u) << c.name;
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelAdmission, AConnectionInItsHandshakeKeepsItsSocketWhenTheNextSynFindsEverySocketTaken) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (auto missing = tun_missing()) GTEST_SKIP() << *missing;
  const AdmissionCase cases[] = {
      {"every socket in TIME-WAIT", Holders::TimeWait, 10},
      {"every other socket held by an open connection", Holders::OpenConnections, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on(fresh_connection_keeps_its_socket(cases[i], i));
  }
}

constexpr std::size_t FLIGHT_BYTES = 2000;
const std::string FLIGHT(FLIGHT_BYTES, 'f');
constexpr std::size_t CLIENTS = 3;

// Echoes a first flight (a TLS ClientHello with a post-quantum key share is about this size)
// and closes; a connection that sends nothing is held until its device closes it.
Task<void> echo_flight(TcpStream stream) {
  std::vector<std::uint8_t> flight(FLIGHT_BYTES);
  std::size_t got = 0;
  while (got < flight.size()) {
    const std::size_t n = (co_await stream.read(std::span(flight).subspan(got))).value_or(0);
    if (n == 0) break;
    got += n;
  }
  if (got == flight.size()) (void)co_await stream.write_all(flight);
  co_await stream.shutdown();
}

Task<void> echo_flights(netstack_brastack::tcp::TcpListener* listener, std::atomic<std::size_t>* accepted) {
  while (auto stream = co_await listener->accept()) {
    accepted->fetch_add(1, std::memory_order_relaxed);
    rt::spawn(echo_flight(std::move(*stream))).detach();
  }
}

// One connection established and one whose ACK the gate holds take both sockets when three
// clients connect; the first two close 2 s later. What each client saw.
std::vector<Download> clients_behind_taken_sockets(const std::string& address, std::atomic<bool>* hold) {
  std::vector<Download> seen(CLIENTS);
  int error = 0;
  const int established = start_connect(address, true, error);
  if (established < 0) return {};
  hold->store(true, std::memory_order_release);
  const int half_open = start_connect(address, false, error);
  if (half_open < 0 || !finish_connect(half_open, error)) return {};
  std::vector<int> clients;
  for (Download& client : seen) clients.push_back(start_connect(address, false, client.error));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hold->store(false, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::close(established);
  ::close(half_open);
  std::vector<std::thread> exchanges;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    if (clients[i] < 0) continue;
    exchanges.emplace_back([fd = clients[i], &client = seen[i]] {
      if (finish_connect(fd, client.error)) {
        client = send_and_read(fd, FLIGHT, FLIGHT_BYTES);
      } else {
        ::close(fd);
      }
    });
  }
  for (std::thread& exchange : exchanges) exchange.join();
  return seen;
}

Task<void> kernel_clients_find_every_socket_taken() {
  auto tun = kernel_side(2);
  CO_ASSERT_TRUE(tun.has_value());
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500).tcp_socket_limit(2)));
  auto runner = rt::spawn(std::move(*built.runner));
  std::atomic<std::size_t> accepted{0};
  auto server = rt::spawn(echo_flights(&*built.listener, &accepted));
  ImpairedLink outbound({0, 0, 0, 4});
  std::atomic<bool> hold{false};
  auto to_stack = rt::spawn(gated_tun_to_stack(&*tun, &built.stack.sink(), &hold, true));
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &outbound));

  auto job =
      rt::spawn_blocking([hold = &hold] { return clients_behind_taken_sockets("192.168.112.10", hold); });
  auto seen = co_await rt::timeout(std::chrono::seconds(120), std::move(job));
  CO_ASSERT_TRUE(seen && *seen);
  CO_ASSERT_EQ((*seen)->size(), CLIENTS);
  // Each connect that succeeded carried its flight; none read a reset.
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    const Download& client = (**seen)[i];
    EXPECT_TRUE(client.whole) << "client " << i << ": "
                              << (client.connected ? "connected, " : "not connected, ") << client.received
                              << " bytes, " << std::strerror(client.error);
  }
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelAdmission, KernelClientsWhoseSynsFindEverySocketTakenConnectOnceOneFreesAndAreNeverReset) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(kernel_clients_find_every_socket_taken());
}

constexpr std::size_t BURST = 64;
constexpr std::size_t BURST_SOCKETS = 8;

// What a burst of connections beyond the stack's sockets gave.
struct Burst {
  std::size_t connected = 0;  // once the held ones have, and the others' SYNs at 1 and 3 s came
  Download next;              // a connection made after the burst's connections closed
};

std::size_t connected_of(const std::vector<int>& fds) {
  std::size_t connected = 0;
  for (const int fd : fds) {
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&ready, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0) {
      ++connected;
    }
  }
  return connected;
}

Burst burst_then_close(const std::string& address) {
  Burst burst;
  std::vector<int> fds;
  int error = 0;
  for (std::size_t i = 0; i < BURST; ++i) {
    if (const int fd = start_connect(address, false, error); fd >= 0) fds.push_back(fd);
  }
  // The held connections, however loaded the machine, and the others' SYNs sent again at 1 and
  // 3 s, which must find no socket either.
  const auto sent = std::chrono::steady_clock::now();
  const auto since = [sent] { return std::chrono::steady_clock::now() - sent; };
  while ((since() < std::chrono::milliseconds(3500) || connected_of(fds) < BURST_SOCKETS) &&
         since() < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  burst.connected = connected_of(fds);
  // The program ends: its connections close, those still connecting too.
  for (const int fd : fds) ::close(fd);
  if (!closes_done(address)) return burst;
  const int fd = start_connect(address, true, burst.next.error);
  if (fd >= 0) burst.next = send_and_read(fd, FLIGHT, FLIGHT_BYTES);
  return burst;
}

Task<void> kernel_burst_beyond_the_sockets() {
  auto tun = kernel_side(3);
  CO_ASSERT_TRUE(tun.has_value());
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500).tcp_socket_limit(BURST_SOCKETS)));
  auto runner = rt::spawn(std::move(*built.runner));
  std::atomic<std::size_t> accepted{0};
  auto server = rt::spawn(echo_flights(&*built.listener, &accepted));
  CleanPath path(&*tun, built.stack);

  auto job = rt::spawn_blocking([] { return burst_then_close("192.168.113.10"); });
  auto burst = co_await rt::timeout(std::chrono::seconds(120), std::move(job));
  CO_ASSERT_TRUE(burst && *burst);
  // The kernel took no more connections for open than the stack holds; the others still
  // sent SYNs.
  EXPECT_EQ((*burst)->connected, BURST_SOCKETS);
  // Their closes opened nothing: the stack's listener had the held connections and the next
  // one, which was served.
  EXPECT_TRUE((*burst)->next.whole) << (*burst)->next.received << " bytes, "
                                    << std::strerror((*burst)->next.error);
  EXPECT_EQ(accepted.load(), BURST_SOCKETS + 1);
  server.abort();
  runner.abort();
}

TEST(KernelAdmission,
     ABurstOfConnectionsBeyondTheSocketsConnectsNoMoreThanTheStackHoldsAndTheirClosesOpenNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(kernel_burst_beyond_the_sockets());
}

}  // namespace kernel_admission_test
}  // namespace netstack_test
