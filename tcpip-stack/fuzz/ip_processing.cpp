// Feeds arbitrary bytes to the interface as one received IP packet, with checksums not
// verified so that every layer is reached, beside a listening TCP socket, a UDP socket and
// an ICMP socket; then lets the sockets emit.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "brastack/iface/interface.hpp"

using namespace brastack;

namespace {

// An in-memory device with a queue for each direction, driven by a real interface and three
// sockets. Queued outbound packets and reserved slots share one limit of 8, so a slot promised to
// the interface is still there when it sends. Each reservation ends either in a send or in a
// release. The input becomes the single inbound packet, and two polls a second apart process it
// and let the sockets emit.
class FuzzDevice final : public phy::Device {
 public:
  phy::DeviceCapabilities capabilities() const override {
    return {1500, std::nullopt, wire::ChecksumCapabilities::ignored()};
  }
  std::optional<std::vector<std::uint8_t>> receive() override {
    // Receiving also reserves a slot, leaving room for a reply. With 6 packets queued and 2 slots
    // reserved the sum is 8, and the inbound packet stays where it is.
    if (inbound.empty() || outbound.size() + reserved >= 8) return std::nullopt;
    ++reserved;
    auto packet = std::move(inbound.front());
    inbound.pop_front();
    return packet;
  }
  bool reserve_slot() override {
    if (outbound.size() + reserved >= 8) return false;
    ++reserved;
    return true;
  }
  void send_in_slot(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) override {
    // The reservation turns into a queued packet, so the sum is unchanged: 3 queued and 1 reserved
    // become 4 and 0.
    --reserved;
    std::vector<std::uint8_t> packet(length);
    fill(packet);
    outbound.push_back(std::move(packet));
  }
  void release_slot() override { --reserved; }

  std::deque<std::vector<std::uint8_t>> inbound;
  std::vector<std::vector<std::uint8_t>> outbound;
  std::size_t reserved = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzDevice device;
  iface::Interface interface(device.capabilities(), socket::Rand::Seed{}, time::Instant::from_secs(1));
  // A prefix length of 0 puts every address of the family inside the interface's network.
  interface.update_ip_addrs(
      {wire::ip::Cidr(wire::ip::Ipv4Address::of(0, 0, 0, 1), 0), wire::ip::Cidr(wire::ip::IPV6_LOOPBACK, 0)});
  (void)interface.routes().add_default_ipv4_route(wire::ip::Ipv4Address::of(0, 0, 0, 1));
  (void)interface.routes().add_default_ipv6_route(wire::ip::IPV6_LOOPBACK);
  interface.set_any_ip(true);

  iface::SocketSet sockets;
  socket::tcp::Socket tcp{socket::tcp::SocketBuffer(4096), socket::tcp::SocketBuffer(4096)};
  (void)tcp.listen_once({wire::ip::Ipv4Address::of(192, 168, 1, 10), 80},
                        {wire::ip::Ipv4Address::of(10, 77, 0, 2), 40000});
  sockets.add(std::move(tcp));
  socket::udp::Socket udp{socket::udp::PacketBuffer(4, 1024), socket::udp::PacketBuffer(4, 1024)};
  (void)udp.bind({std::nullopt, 53});
  sockets.add(std::move(udp));
  socket::icmp::Socket icmp{socket::icmp::PacketBuffer(4, 1024), socket::icmp::PacketBuffer(4, 1024)};
  icmp.bind(wire::ip::ListenEndpoint{std::nullopt, 5000});
  sockets.add(std::move(icmp));

  // The bytes are copied, and empty input still arrives as a packet of length zero.
  device.inbound.emplace_back(data, data + size);
  interface.poll(time::Instant::from_secs(1), device, sockets);
  // The later instant gives timers started by the first poll a chance to come due.
  interface.poll(time::Instant::from_secs(2), device, sockets);
  (void)interface.poll_delay(time::Instant::from_secs(2), sockets);
  return 0;
}
