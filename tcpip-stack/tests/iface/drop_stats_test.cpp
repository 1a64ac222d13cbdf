// Every packet the stack drops moves the counter of its reason, and only that one; a packet
// the stack takes moves none.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "../support/harness.hpp"
#include "brastack/wire/bytes.hpp"
#include "brastack/wire/checksum.hpp"
#include "test_support/captured_log.hpp"

namespace brastack_test {
namespace drop_stats_test {

using wire::ip::Address;
using wire::ip::Ipv4Address;
using wire::ip::Ipv6Address;
using wire::tcp::Control;

// The cases use the harness's default addresses as IPv4, so those for IPv6 name their own pair.
const Address DROP_V6_PEER = Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2);
const Address DROP_V6_HOST = Ipv6Address::of(0x2001, 0xdb8, 0, 0, 0, 0, 0, 10);
// Sizes without options or extension headers, added to a field's offset to reach into the
// transport header behind.
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;

// What the poll sends is thrown away, since these cases judge by the counters alone.
void deliver(Harness& h, std::vector<std::uint8_t> packet) {
  h.inject_bytes(std::move(packet));
  h.poll();
}

// Inverts every bit of one byte. A change confined to one byte cannot leave a one's complement sum
// as it was, so the checksum covering it must fail.
std::vector<std::uint8_t> flip(std::vector<std::uint8_t> packet, std::size_t offset) {
  packet[offset] ^= 0xff;
  return packet;
}

// An IPv4 packet with a header field changed and the header checksum made right again.
std::vector<std::uint8_t> rewritten_ipv4(std::vector<std::uint8_t> packet, std::size_t offset,
                                         std::uint8_t value) {
  packet[offset] = value;
  // The field is cleared first because it lies inside the header being summed. With the complement
  // stored, the header verifies again, and the packet gets past the checksum to the check its case
  // is about.
  wire::write_u16(packet, 10, 0);
  wire::write_u16(packet, 10,
                  static_cast<std::uint16_t>(~wire::checksum::data(std::span(packet).first(IPV4_HEADER))));
  return packet;
}

// Carries no acknowledgment, as the first segment of a connection has nothing to acknowledge. Sent
// again after a handshake, it serves as the unexpected SYN.
wire::tcp::Repr syn(const Harness& h) {
  return h.segment(h.peer_isn, std::nullopt, Control::Syn);
}

// Stops halfway through the handshake, with the SYN|ACK unanswered. Its sequence number is kept so
// that the case can build an acknowledgment that is wrong by a known amount.
void listen_and_take_syn(Harness& h) {
  h.listen();
  const auto sent = h.send(syn(h));
  ASSERT_EQ(sent.size(), 1u);
  h.local_isn = sent[0].tcp->seq_number;
}

void established(Harness& h) {
  h.handshake();
}

// Has static storage, so a segment from data_at may go on referring to these bytes after that
// function returns.
const std::vector<std::uint8_t> PIECE(10, 'z');

// Needs local_isn to be known, so a handshake comes first. It acknowledges the SYN|ACK and nothing
// more, which leaves the sequence number to decide how the segment fares.
wire::tcp::Repr data_at(const Harness& h, SeqNumber seq) {
  auto repr = h.segment(seq, h.local_isn + 1);
  repr.payload = PIECE;
  return repr;
}

// Out-of-order runs with holes between them, as many as the socket's assembler holds.
void assembler_full(Harness& h) {
  h.handshake();
  const std::size_t runs = h.tcp().assembler().max_runs();
  // The pieces are 10 bytes long and start 30, 50, 70 and so on past the next expected byte. The
  // first covers 30 to 39 and the second 50 to 59, so a 10-byte hole stays between them and no two
  // runs merge.
  for (std::size_t i = 0; i < runs; ++i) h.send(data_at(h, h.peer_isn + 1 + 30 + 20 * i));
  ASSERT_EQ(h.tcp().assembler().run_count(), runs);
}

// The given size is that of the receive queue, so a value of 1 lets a single datagram fill it.
socket::udp::Socket bound_udp(std::uint16_t port, std::size_t queued) {
  socket::udp::Socket udp(socket::udp::PacketBuffer(queued, 256), socket::udp::PacketBuffer(4, 256));
  // GoogleTest's ASSERT macros return without a value and so cannot be used in a function that
  // returns a socket.
  if (!udp.bind({std::nullopt, port})) std::abort();
  return udp;
}

// Bound to identifier 7, which the echo requests of the full-queue case have to carry to land
// here.
socket::icmp::Socket echo_socket(std::size_t queued) {
  socket::icmp::Socket icmp(socket::icmp::PacketBuffer(queued, 1024), socket::icmp::PacketBuffer(4, 1024));
  icmp.bind(socket::icmp::Ident{7});
  return icmp;
}

// The counters are read between setup and act, so a drop during setup does not count. An entry of
// moved is a counter's name, a space and its growth, as in "ip_malformed +1"; an empty list means
// that nothing may move.
struct DropCase {
  const char* name;
  std::function<void(Harness&)> setup;  // may be empty
  std::function<void(Harness&)> act;
  std::vector<std::string> moved;
  // Comes last and has a default, so only a case that needs a small MTU has to name it.
  std::size_t mtu = 1500;
};

std::vector<DropCase> drop_cases() {
  // Puts off crafting until act runs, when the harness exists and setup is done, so the packet can
  // use its addresses and sequence numbers. The result is injected as raw IP bytes, which lets a
  // case damage them first.
  const auto packet = [](std::function<std::vector<std::uint8_t>(const Harness&)> craft) {
    return [craft](Harness& h) { deliver(h, craft(h)); };
  };
  // For segments that are well formed enough to be described by a repr; the harness turns them
  // into packets.
  const auto segment = [](std::function<wire::tcp::Repr(const Harness&)> craft) {
    return [craft](Harness& h) { h.send(craft(h)); };
  };
  return {
      // Taken: nothing moves.
      {"an answered echo request",
       {},
       packet([](const Harness& h) { return echo_request(h.peer_address, h.local_address); }),
       {}},
      {"a handshake and in-order data",
       established,
       segment([](const Harness& h) { return data_at(h, h.peer_isn + 1); }),
       {}},

      // IP.
      {"an empty packet", {}, [](Harness& h) { deliver(h, {}); }, {"ip_malformed +1"}},
      {"IP version 5",
       {},
       packet([](const Harness& h) {
         // Byte 0 holds the version and the header length in words. Going from 0x45 to 0x55 keeps
         // the length at five words, so the version is the only thing wrong.
         return rewritten_ipv4(echo_request(h.peer_address, h.local_address), 0, 0x55);
       }),
       {"ip_malformed +1"}},
      {"an IPv4 packet shorter than its header",
       {},
       packet([](const Harness& h) {
         auto bytes = echo_request(h.peer_address, h.local_address);
         // Cut inside the 20-byte header, so not even the fixed fields are all there.
         bytes.resize(12);
         return bytes;
       }),
       {"ip_malformed +1"}},
      {"an IPv6 packet shorter than its payload length",
       {},
       packet([](const Harness&) {
         auto bytes = echo_request(DROP_V6_PEER, DROP_V6_HOST);
         // Four bytes stay behind the IPv6 header, less than the 8-byte ICMPv6 header alone, while
         // the payload length still states the full message.
         bytes.resize(IPV6_HEADER + 4);
         return bytes;
       }),
       {"ip_malformed +1"}},
      {"a truncated Hop-by-Hop header",
       {},
       packet([](const Harness&) {
         // The second byte counts 8-byte units beyond the first one, so 1 promises 8 bytes more
         // than are there.
         const std::vector<std::uint8_t> header = {58, 1, 0, 0, 0, 0, 0, 0};  // says 16 bytes
         return ip_packet(DROP_V6_PEER, DROP_V6_HOST, wire::ip::Protocol::HOP_BY_HOP, header);
       }),
       {"ip_malformed +1"}},
      {"an IPv4 header checksum",
       {},
       packet([](const Harness& h) { return flip(echo_request(h.peer_address, h.local_address), 10); }),
       {"ip_checksum +1"}},
      {"an IPv4 fragment",
       {},
       packet([](const Harness& h) {
         // The header checksum has to be right here, or the packet would count under ip_checksum
         // before anyone looked at the flags.
         return rewritten_ipv4(echo_request(h.peer_address, h.local_address), 6, 0x20);  // more fragments
       }),
       {"ip_fragment +1"}},
      {"a multicast IPv4 source",
       {},
       packet([](const Harness& h) { return echo_request(Ipv4Address::of(224, 0, 0, 9), h.local_address); }),
       {"ip_bad_source +1"}},
      {"the unspecified IPv6 source",
       {},
       packet([](const Harness&) { return echo_request(wire::ip::IPV6_UNSPECIFIED, DROP_V6_HOST); }),
       {"ip_bad_source +1"}},
      {"an IPv4 multicast group the interface is not in",
       {},
       packet([](const Harness& h) { return echo_request(h.peer_address, Ipv4Address::of(239, 1, 2, 3)); }),
       {"ip_filtered +1"}},
      {"an IPv6 destination that is not the interface's, without any_ip",
       [](Harness& h) { h.iface.set_any_ip(false); },
       packet([](const Harness&) { return echo_request(DROP_V6_PEER, DROP_V6_HOST); }),
       {"ip_filtered +1"}},
      {"an unknown IPv4 protocol",
       {},
       packet([](const Harness& h) {
         const std::vector<std::uint8_t> gre(100, 0x77);
         return ip_packet(h.peer_address, h.local_address, 47, gre);
       }),
       {"ip_unknown_protocol +1"}},
      {"an unknown IPv6 next header",
       {},
       packet([](const Harness&) {
         // Next header 60 is Destination Options, which this stack is expected to count as
         // unknown.
         const std::vector<std::uint8_t> options(8, 0);
         return ip_packet(DROP_V6_PEER, DROP_V6_HOST, 60, options);
       }),
       {"ip_unknown_protocol +1"}},
      {"a Hop-by-Hop option to skip",
       {},
       packet([](const Harness&) { return hop_by_hop(0x1e, DROP_V6_PEER, DROP_V6_HOST); }),
       {}},
      {"a Hop-by-Hop option to discard silently",
       {},
       packet([](const Harness&) { return hop_by_hop(0x40, DROP_V6_PEER, DROP_V6_HOST); }),
       {"ipv6_option +1"}},
      {"a Hop-by-Hop option to discard with a parameter problem",
       {},
       packet([](const Harness&) { return hop_by_hop(0x80, DROP_V6_PEER, DROP_V6_HOST); }),
       {"ipv6_option +1"}},
      {"an RPL option",
       {},
       packet([](const Harness&) {
         return hop_by_hop(wire::ipv6option::Type::RPL, DROP_V6_PEER, DROP_V6_HOST);
       }),
       {"ipv6_option +1"}},

      // TCP.
      {"a TCP header shorter than 20 bytes",
       {},
       packet([](const Harness& h) {
         // The IP header around these ten bytes is sound, so the packet gets as far as TCP and is
         // counted there.
         const std::vector<std::uint8_t> short_header(10, 0);
         return ip_packet(h.peer_address, h.local_address, wire::ip::Protocol::TCP, short_header);
       }),
       {"tcp_malformed +1"}},
      {"a TCP source port of 0",
       {},
       packet([](const Harness& h) {
         auto repr = syn(h);
         // Set before the packet is built and not patched in afterwards, so the checksum covers
         // the zero port.
         repr.src_port = 0;
         return tcp_packet(h.peer_address, h.local_address, repr);
       }),
       {"tcp_malformed +1"}},
      {"a SYN with a zero MSS",
       [](Harness& h) { h.listen(); },
       segment([](const Harness& h) {
         auto repr = syn(h);
         // Setup opened a listener, so the segment cannot end up under tcp_no_socket and the
         // option has to decide.
         repr.max_seg_size = 0;
         return repr;
       }),
       {"tcp_malformed +1"}},
      {"a TCP checksum",
       {},
       packet([](const Harness& h) {
         // Bytes 16 and 17 of a TCP header are the checksum, so the other fields stay intact.
         // Nobody listens on the port either: if the socket lookup came before the checksum,
         // tcp_no_socket would move instead.
         return flip(tcp_packet(h.peer_address, h.local_address, syn(h)), IPV4_HEADER + 16);
       }),
       {"tcp_checksum +1"}},
      {"a SYN for a port nobody listens on", {}, segment(syn), {"tcp_no_socket +1"}},
      {"a reset for nobody",
       {},
       segment([](const Harness& h) { return h.segment(h.peer_isn, std::nullopt, Control::Rst); }),
       {"tcp_no_socket +1"}},
      {"a segment without ACK",
       established,
       segment([](const Harness& h) { return h.segment(h.peer_isn + 1); }),
       {"tcp_missing_ack +1"}},
      {"a wrong ACK of the SYN|ACK",
       listen_and_take_syn,
       segment([](const Harness& h) { return h.segment(h.peer_isn + 1, h.local_isn + 5); }),
       {"tcp_unacceptable_ack +1"}},
      {"an ACK of bytes never sent",
       established,
       segment([](const Harness& h) { return h.segment(h.peer_isn + 1, h.local_isn + 1000); }),
       {"tcp_unacceptable_ack +1"}},
      {"data beyond the receive window",
       established,
       segment([](const Harness& h) { return data_at(h, h.peer_isn + 1 + 200000); }),
       {"tcp_out_of_window +1"}},
      {"a reset beside RCV.NXT",
       established,
       segment([](const Harness& h) { return h.segment(h.peer_isn + 10, std::nullopt, Control::Rst); }),
       {"tcp_out_of_window +1"}},
      {"a SYN on an established connection", established, segment(syn), {"tcp_unexpected +1"}},
      {"a second challenge ACK within the second",
       [](Harness& h) {
         // The SYN sent in setup draws the challenge ACK before the counters are read. The one in
         // act comes too soon for another, so it moves two counters: one for the segment and one
         // for the reply held back.
         h.handshake();
         h.send(syn(h));
       },
       segment(syn),
       {"tcp_unexpected +1", "tcp_challenge_ack_limited +1"}},
      {"out-of-order data beyond the assembler's runs",
       assembler_full,
       segment([](const Harness& h) { return data_at(h, h.peer_isn + 1 + 10000); }),
       {"tcp_reassembly_full +1"}},
      {"data for an application that let go",
       [](Harness& h) {
         // The segment in act is in order and would be taken after a plain handshake. Only the
         // orphaned mark makes it data that nobody will read.
         h.handshake();
         h.tcp().set_orphaned(h.now);
       },
       segment([](const Harness& h) { return data_at(h, h.peer_isn + 1); }),
       {"tcp_data_after_close +1"}},

      // UDP.
      {"a UDP datagram shorter than its header",
       {},
       packet([](const Harness& h) {
         const std::vector<std::uint8_t> short_header(4, 0);
         return ip_packet(h.peer_address, h.local_address, wire::ip::Protocol::UDP, short_header);
       }),
       {"udp_malformed +1"}},
      {"a UDP checksum",
       {},
       packet([](const Harness& h) {
         // Byte 7 is the low half of the UDP checksum. As with TCP, no socket has the port, so the
         // checksum has to be judged before the lookup.
         return flip(udp_datagram(h.peer_address, h.local_address), IPV4_HEADER + 7);
       }),
       {"udp_checksum +1"}},
      {"a UDP datagram for a port nobody binds",
       {},
       packet([](const Harness& h) { return udp_datagram(h.peer_address, h.local_address); }),
       {"udp_no_socket +1"}},
      {"an IPv6 UDP datagram for a port nobody binds",
       {},
       packet([](const Harness&) { return udp_datagram(DROP_V6_PEER, DROP_V6_HOST); }),
       {"udp_no_socket +1"}},
      {"a full UDP socket queue",
       [](Harness& h) {
         // The queue has one slot, and the datagram delivered here takes it. Nobody receives, so
         // the next one finds no room.
         h.sockets.add(bound_udp(53, 1));
         deliver(h, udp_datagram(h.peer_address, h.local_address, 53));
       },
       packet([](const Harness& h) { return udp_datagram(h.peer_address, h.local_address, 53); }),
       {"udp_queue_full +1"}},

      // ICMP.
      {"an ICMP message shorter than its header",
       {},
       packet([](const Harness& h) {
         const std::vector<std::uint8_t> short_header(4, 0);
         return ip_packet(h.peer_address, h.local_address, wire::ip::Protocol::ICMP, short_header);
       }),
       {"icmp_malformed +1"}},
      {"an ICMPv4 checksum",
       {},
       packet([](const Harness& h) {
         // Offset 2 of the ICMP header is its checksum; the type stays readable.
         return flip(echo_request(h.peer_address, h.local_address), IPV4_HEADER + 2);
       }),
       {"icmp_checksum +1"}},
      {"an ICMPv6 checksum",
       {},
       packet([](const Harness&) { return flip(echo_request(DROP_V6_PEER, DROP_V6_HOST), IPV6_HEADER + 2); }),
       {"icmp_checksum +1"}},
      {"a full ICMP socket queue",
       [](Harness& h) {
         // The first request fills the only slot before the counters are read, so the drop counted
         // is that of the second.
         h.sockets.add(echo_socket(1));
         deliver(h, echo_request(h.peer_address, h.local_address));
       },
       packet([](const Harness& h) { return echo_request(h.peer_address, h.local_address); }),
       {"icmp_queue_full +1"}},

      // Sent.
      {"a reply above the IPv4 MTU",
       {},
       packet([](const Harness& h) { return echo_request(h.peer_address, h.local_address, 100); }),
       {"tx_too_big +1"},
       100},
      {"a UDP datagram without an IPv4 source address",
       [](Harness& h) {
         // With only an IPv6 address left, there is nothing to send to the IPv4 peer from. The
         // datagram is merely queued in setup; the drop comes with the poll in act, after the
         // first reading.
         h.iface.update_ip_addrs({wire::ip::Cidr(wire::ip::IPV6_LOOPBACK, 0)});
         auto udp = bound_udp(53, 4);
         const std::uint8_t data[2] = {1, 2};
         ASSERT_TRUE(udp.send_slice(data, {{h.peer_address, 9}, std::nullopt}));
         h.sockets.add(std::move(udp));
       },
       [](Harness& h) { h.poll(); },
       {"tx_no_source +1"}},
      {"a queued ICMP message that does not parse",
       [](Harness& h) {
         auto icmp = echo_socket(4);
         const std::uint8_t garbage[3] = {1, 2, 3};
         // The socket takes the bytes without parsing them, so the fault shows only when the
         // interface comes to send.
         ASSERT_TRUE(icmp.send_slice(garbage, h.peer_address));
         h.sockets.add(std::move(icmp));
       },
       [](Harness& h) { h.poll(); },
       {"tx_malformed +1"}},
  };
}

TEST(InterfaceDrops, EachDropMovesTheCounterOfItsReason) {
  // Every log line on the way is built too; none reaches the test's output.
  test_support::CapturedLog log("brastack=trace");
  for (const DropCase& c : drop_cases()) {
    // A fresh harness for each case keeps sockets and queues from carrying over. The device has 64
    // slots, so no case runs into a full device by accident.
    Harness h(64, c.mtu);
    // Calling an empty std::function throws, so cases without a setup skip it.
    if (c.setup) c.setup(h);
    const DropStats before = h.iface.drops();
    c.act(h);
    // The whole list is compared, so a counter that moves without being listed fails the case too.
    EXPECT_EQ(moved_drop_counters(before, h.iface.drops()), c.moved) << c.name;
  }
}

// Catches a counter in DROP_COUNTERS that no case names. It reads only the expectations of the
// table and runs no packets, so it relies on the test above to show that they hold.
TEST(InterfaceDrops, EveryCounterHasACase) {
  // No packet from outside leads to a packet for the unspecified address. Its counter is
  // read by the test that hands the interface one (InterfaceEgress), which also expects the
  // rate-limited log line that a case here would take first.
  std::set<std::string> covered = {"tx_unspecified_destination"};
  for (const DropCase& c : drop_cases()) {
    // Cuts "tcp_no_socket +1" at the space to get the bare counter name.
    for (const std::string& moved : c.moved) covered.insert(moved.substr(0, moved.find(' ')));
  }
  for (const auto& counter : DROP_COUNTERS)
    EXPECT_TRUE(covered.contains(std::string(counter.name))) << counter.name;
}

}  // namespace drop_stats_test
}  // namespace brastack_test
