// A stack of two sockets, one held by an established connection and one by a half-open one
// (a client whose ACK is on its way, or a flood's SYN that nobody answers), when three new
// clients connect as a kernel does and send a first flight of 2,000 bytes (a TLS ClientHello
// with a post-quantum key share): each is served, by a SYN or a retry of it, once sockets
// free; none is answered and then reset for want of a socket.

#include <gtest/gtest.h>

#include <map>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace stack_sockets_taken_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using namespace std::chrono_literals;

using Packets = rt::mpsc::Sender<std::vector<std::uint8_t>>;
using Segments = rt::mpsc::Receiver<SegmentOut>;

constexpr std::size_t FLIGHT = 2000;
constexpr std::uint16_t ESTABLISHED_PORT = 40001;
constexpr std::uint16_t HALF_OPEN_PORT = 40002;
constexpr std::uint16_t FIRST_CLIENT_PORT = 40011;
constexpr std::size_t CLIENTS = 3;
const SocketAddress SPOOFED{platform::net::IpAddr::v4(10, 99, 0, 1), 1024};

// The stack's segments to the device, to the channel of their port.
Task<void> route(StackStream* stream, std::map<std::uint16_t, rt::mpsc::Sender<SegmentOut>> ports) {
  for (;;) {
    auto packet = co_await stream->next();
    if (!packet) co_return;
    auto segment = parse_tcp(*packet);
    if (!segment || segment->destination.ip != DEVICE.ip) continue;
    const auto port = ports.find(segment->destination.port);
    if (port != ports.end()) (void)port->second.try_send(std::move(*segment));
  }
}

// Echoes a first flight and closes; a connection that sends nothing is held until its device
// closes it.
Task<void> serve(TcpStream stream) {
  std::vector<std::uint8_t> flight(FLIGHT);
  std::size_t got = 0;
  while (got < FLIGHT) {
    const std::size_t n = (co_await stream.read(std::span(flight).subspan(got))).value_or(0);
    if (n == 0) break;
    got += n;
  }
  if (got == FLIGHT) (void)co_await stream.write_all(flight);
  co_await stream.shutdown();
}

Task<void> serve_all(netstack_brastack::tcp::TcpListener* listener) {
  while (auto stream = co_await listener->accept()) rt::spawn(serve(std::move(*stream))).detach();
}

// The kernel's SYN times: its first, then again after 1, 2, 4, 8 and 16 s.
constexpr std::chrono::seconds SYN_AT[] = {0s, 1s, 3s, 7s, 15s, 31s};
constexpr std::chrono::seconds GIVES_UP_AT = 63s;

// What a client saw.
struct Seen {
  bool answered = false;  // a SYN|ACK came
  bool reset = false;     // and then a reset
  bool served = false;    // its flight came back whole, with the stack's FIN
};

// A client that connects as a kernel does, sends its flight in two segments right behind its
// ACK, sends again what is not acknowledged each second, and closes after the echo.
Task<Seen> kernel_like_client(Packets to_stack, Segments* segments, std::uint16_t port) {
  Seen seen;
  DeviceConnection device{nullptr, nullptr, {DEVICE.ip, port}};
  const auto send = [&](const tcp::Repr& repr) {
    return to_stack.send(tcp_packet(device.device, HOME, repr));
  };
  const auto started = rt::now();
  std::optional<SegmentOut> syn_ack;
  for (std::size_t attempt = 0; attempt < std::size(SYN_AT) && !syn_ack; ++attempt) {
    co_await rt::sleep_until(started + SYN_AT[attempt]);
    (void)co_await send(syn_repr(device.next.value()));
    const auto until =
        attempt + 1 < std::size(SYN_AT) ? started + SYN_AT[attempt + 1] : started + GIVES_UP_AT;
    while (!syn_ack) {
      auto got = co_await rt::timeout_at(until, segments->recv());
      if (!got || !*got) break;
      if ((*got)->repr.control == tcp::Control::Syn && (*got)->repr.ack_number == device.next + 1)
        syn_ack = std::move(**got);
    }
  }
  if (!syn_ack) co_return seen;
  seen.answered = true;
  device.next = device.next + 1;
  device.acked = syn_ack->repr.seq_number + 1;
  const tcp::SeqNumber first = device.next;
  const std::string flight(FLIGHT, 'f');
  const auto send_flight = [&]() -> Task<void> {
    for (std::size_t at = 0; at < FLIGHT; at += 1460) {
      auto data = device.segment(tcp::Control::Psh);
      data.seq_number = first + at;
      data.payload = platform::as_bytes(std::string_view(flight).substr(at, 1460));
      (void)co_await send(data);
    }
  };
  (void)co_await send(device.segment());
  co_await send_flight();
  device.next = first + FLIGHT;
  std::size_t echoed = 0;
  bool fin = false;
  while (!fin && rt::now() < started + GIVES_UP_AT) {
    auto got = co_await rt::timeout(1s, segments->recv());
    if (!got) {
      co_await send_flight();  // nothing came for a second
      continue;
    }
    if (!*got) break;
    const SegmentOut& segment = **got;
    if (segment.repr.control == tcp::Control::Rst) {
      seen.reset = true;
      co_return seen;
    }
    if (segment.repr.seq_number != device.acked) continue;
    echoed += segment.payload.size();
    device.acked = device.acked + segment.payload.size();
    fin = segment.repr.control == tcp::Control::Fin;
    if (fin) device.acked = device.acked + 1;
    (void)co_await send(device.segment());
  }
  seen.served = fin && echoed == FLIGHT;
  if (fin) (void)co_await send(device.segment(tcp::Control::Fin));
  co_return seen;
}

// Who holds the second socket when the clients come.
enum class HalfOpen : std::uint8_t {
  ClientWhoseAckIsOnItsWay,  // its ACK comes 50 ms after the clients' SYNs
  Flood,                     // from a spoofed source that never answers
};

struct TakenCase {
  const char* name;
  HalfOpen half_open;
};

Task<void> clients_find_every_socket_taken(TakenCase c) {
  auto built = build_stack(std::move(StackBuilder().tcp_socket_limit(2).device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto server = rt::spawn(serve_all(&*built.listener));
  auto [packets, to_feed] = rt::mpsc::channel<std::vector<std::uint8_t>>(64);
  auto feeder = rt::spawn(feed(std::move(to_feed), &built.stack.sink()));
  std::map<std::uint16_t, rt::mpsc::Sender<SegmentOut>> ports;
  std::map<std::uint16_t, Segments> receivers;
  for (std::uint16_t port : {ESTABLISHED_PORT, HALF_OPEN_PORT}) {
    auto [sender, receiver] = rt::mpsc::channel<SegmentOut>(256);
    ports.emplace(port, std::move(sender));
    receivers.emplace(port, std::move(receiver));
  }
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    auto [sender, receiver] = rt::mpsc::channel<SegmentOut>(256);
    ports.emplace(FIRST_CLIENT_PORT + i, std::move(sender));
    receivers.emplace(FIRST_CLIENT_PORT + i, std::move(receiver));
  }
  auto router = rt::spawn(route(&built.stack.stream(), std::move(ports)));

  // The established connection.
  DeviceConnection established{nullptr, nullptr, {DEVICE.ip, ESTABLISHED_PORT}};
  (void)co_await packets.send(tcp_packet(established.device, HOME, syn_repr(established.next.value())));
  auto answer = co_await rt::timeout(1s, receivers.at(ESTABLISHED_PORT).recv());
  CO_ASSERT_TRUE(answer && *answer && (*answer)->repr.control == tcp::Control::Syn, c.name);
  established.next = established.next + 1;
  established.acked = (*answer)->repr.seq_number + 1;
  (void)co_await packets.send(tcp_packet(established.device, HOME, established.segment()));

  // The half-open one.
  DeviceConnection half_open{nullptr, nullptr, {DEVICE.ip, HALF_OPEN_PORT}};
  if (c.half_open == HalfOpen::Flood) {
    (void)co_await packets.send(syn(SPOOFED, HOME, 7));
  } else {
    (void)co_await packets.send(tcp_packet(half_open.device, HOME, syn_repr(half_open.next.value())));
    answer = co_await rt::timeout(1s, receivers.at(HALF_OPEN_PORT).recv());
    CO_ASSERT_TRUE(answer && *answer && (*answer)->repr.control == tcp::Control::Syn, c.name);
    half_open.next = half_open.next + 1;
    half_open.acked = (*answer)->repr.seq_number + 1;
  }
  co_await rt::sleep(10ms);

  std::vector<rt::JoinHandle<Seen>> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    const auto port = static_cast<std::uint16_t>(FIRST_CLIENT_PORT + i);
    clients.push_back(rt::spawn(kernel_like_client(packets, &receivers.at(port), port)));
  }
  if (c.half_open == HalfOpen::ClientWhoseAckIsOnItsWay) {
    co_await rt::sleep(50ms);
    (void)co_await packets.send(tcp_packet(half_open.device, HOME, half_open.segment()));
  }
  // The established connection ends 2 s later: its device closes, and acknowledges the
  // stack's FIN.
  co_await rt::sleep(2s);
  (void)co_await packets.send(tcp_packet(established.device, HOME, established.segment(tcp::Control::Fin)));
  established.next = established.next + 1;
  for (;;) {
    auto got = co_await rt::timeout(5s, receivers.at(ESTABLISHED_PORT).recv());
    if (!got || !*got) break;
    if ((*got)->repr.control != tcp::Control::Fin) continue;
    established.acked = (*got)->repr.seq_number + 1;
    (void)co_await packets.send(tcp_packet(established.device, HOME, established.segment()));
    break;
  }

  for (std::size_t i = 0; i < CLIENTS; ++i) {
    auto seen = co_await std::move(clients[i]);
    CO_ASSERT_TRUE(seen, c.name);
    EXPECT_FALSE(seen->reset) << c.name << ": client " << i << " was answered and then reset";
    EXPECT_TRUE(seen->served) << c.name << ": client " << i
                              << (seen->answered ? " answered" : " never answered");
  }
  // Nor was the half-open connection's client, whose ACK came.
  if (c.half_open == HalfOpen::ClientWhoseAckIsOnItsWay) {
    while (auto got = receivers.at(HALF_OPEN_PORT).try_recv()) {
      EXPECT_NE(got->repr.control, tcp::Control::Rst)
          << c.name << ": the half-open connection's client was reset";
    }
  }
  router.abort();
  feeder.abort();
  server.abort();
  runner.abort();
}

TEST(StackSocketsTaken, ClientsWhoseSynsFindEverySocketTakenAreServedOrRetryAndNeverReset) {
  const TakenCase cases[] = {
      {"the half-open connection's client acknowledges right after the new SYNs",
       HalfOpen::ClientWhoseAckIsOnItsWay},
      {"the half-open connection is a flood's", HalfOpen::Flood},
  };
  for (const TakenCase& c : cases) {
    run_virtual([c] { return clients_find_every_socket_taken(c); });
  }
}

}  // namespace stack_sockets_taken_test
}  // namespace netstack_test
