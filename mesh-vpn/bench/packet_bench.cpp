// The check every Home packet passes in a pump: IpPacket::parse, Home validation against the
// lease's admission, and the queue flow key, per packet, for TCP data and acknowledgements,
// a UDP datagram and IPv6 TCP, in both directions. Goal: no allocation per packet. The
// baseline is the user-space stack's own reading of the same packet's headers (the IP
// header with its checksum, then the transport header; transport checksums are left out,
// since neither side here checks them), run in alternating rounds with ours.

#include <benchmark/benchmark.h>

#include <array>

#include "brastack/wire/ipv4.hpp"
#include "brastack/wire/ipv6.hpp"
#include "brastack/wire/tcp.hpp"
#include "brastack/wire/udp.hpp"
#include "../tests/packet/packet_fixtures.hpp"
#include "packet/home.hpp"
#include "packet/ip_packet.hpp"
#include "test_support/paired_benchmark.hpp"

namespace packet_bench {

namespace wire = brastack::wire;
using namespace mesh_vpn::packet::testing;  // the packet builders and the admission

struct Case {
  const char* name;
  Bytes bytes;
  bool to_device;
};

const std::array<Case, 5>& cases() {
  static const std::array<Case, 5> all = {{
      {"ipv4_tcp_1400_to_device", ipv4("192.168.1.20", "10.77.0.5", TCP, tcp(445, 40000, ACK, 5, 1360)), true},
      {"ipv4_tcp_ack_from_device", ipv4("10.77.0.5", "192.168.1.20", TCP, tcp(40000, 445, ACK)), false},
      {"ipv4_udp_dns_from_device", ipv4("10.77.0.5", "10.77.0.1", UDP, udp(5000, 53, 40)), false},
      {"ipv6_tcp_1400_to_device", ipv6("fd12:3456:789a:1::20", "fd3a:51c8:92b4::5", TCP, tcp(443, 40000, ACK, 5, 1340)),
       true},
      {"ipv6_udp_from_device", ipv6("fd3a:51c8:92b4::5", "fd12:3456:789a:1::20", UDP, udp(5000, 9000, 200)), false},
  }};
  return all;
}

// Ours: what a pump does with a Home packet before it files it.
bool parse_and_validate(const Case& c, const mesh_vpn::home::HomeAdmission& admission) {
  auto packet = mesh_vpn::packet::IpPacket::parse(c.bytes, 1500);
  if (!packet) return false;
  auto summary = mesh_vpn::packet::home::validate_home_packet_checked(*packet, admission, c.to_device);
  if (!summary) return false;
  const auto flow = packet->queue_flow();
  benchmark::DoNotOptimize(flow);
  return true;
}

// Baseline: the stack's header readers on the same bytes.
bool stack_reads_headers(const Case& c) {
  const auto transport_checks = wire::ChecksumCapabilities::ignored();
  wire::ChecksumCapabilities ip_checks = transport_checks;
  ip_checks.ipv4 = wire::Checksum::Both;
  wire::ip::Address source;
  wire::ip::Address destination;
  wire::ip::Protocol protocol;
  wire::ByteView payload;
  if ((c.bytes[0] >> 4) == 4) {
    auto packet = wire::ipv4::Packet::new_checked(c.bytes);
    if (!packet) return false;
    auto repr = wire::ipv4::Repr::parse(*packet, ip_checks);
    if (!repr) return false;
    source = repr->src_addr;
    destination = repr->dst_addr;
    protocol = repr->next_header;
    payload = packet->payload();
  } else {
    auto packet = wire::ipv6::Packet::new_checked(c.bytes);
    if (!packet) return false;
    auto repr = wire::ipv6::Repr::parse(*packet);
    if (!repr) return false;
    source = repr->src_addr;
    destination = repr->dst_addr;
    protocol = repr->next_header;
    payload = packet->payload();
  }
  if (protocol == wire::ip::PROTOCOL_TCP) {
    auto segment = wire::tcp::Repr::parse(payload, source, destination, transport_checks);
    benchmark::DoNotOptimize(segment);
    return segment.has_value();
  }
  auto datagram = wire::udp::Repr::parse(payload, source, destination, transport_checks);
  benchmark::DoNotOptimize(datagram);
  return datagram.has_value();
}

void BM_HomePacketCheck(benchmark::State& state) {
  const Case& c = cases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.name);
  const auto admission = home_admission(mesh_vpn::home::HomeDnsPolicyKind::StrictHome);
  if (!parse_and_validate(c, admission) || !stack_reads_headers(c)) {
    state.SkipWithError("the packet is refused");
    return;
  }
  const double ours_ns = test_support::run_paired(
      state, [&] { benchmark::DoNotOptimize(parse_and_validate(c, admission)); },
      [&] { benchmark::DoNotOptimize(stack_reads_headers(c)); });
  state.counters["packets_per_second"] = 1e9 / ours_ns;
}
BENCHMARK(BM_HomePacketCheck)->DenseRange(0, 4);

}  // namespace packet_bench
