#pragma once
// What the stack dropped, by reason: bad input is a counted drop, beside the log line that
// says which check failed. A received packet counts once, under the first reason it met,
// also when the stack answers it (a reset, an ICMP error); the send side counts the packets
// the stack built and did not send. The names are for tests and telemetry.

#include <array>
#include <cstdint>
#include <string_view>

namespace brastack {

struct DropStats {
  // IP, received.
  std::uint64_t ip_malformed = 0;         // empty, unknown version, lengths or header that do not parse
  std::uint64_t ip_checksum = 0;          // the IPv4 header checksum failed
  std::uint64_t ip_fragment = 0;          // IPv4 fragments are not reassembled
  std::uint64_t ip_bad_source = 0;        // a multicast, broadcast or unspecified source
  std::uint64_t ip_filtered = 0;          // a destination that is neither the interface's nor routed to it
  std::uint64_t ip_unknown_protocol = 0;  // answered with an ICMP error
  std::uint64_t ipv6_option = 0;          // a Hop-by-Hop option that asks for the packet's discard
  // TCP, received.
  std::uint64_t tcp_malformed = 0;  // a header that does not parse, a SYN with a zero MSS
  std::uint64_t tcp_checksum = 0;
  std::uint64_t tcp_no_socket = 0;         // answered with a reset unless it was one
  std::uint64_t tcp_missing_ack = 0;       // no ACK where the state needs one
  std::uint64_t tcp_unacceptable_ack = 0;  // an ACK of what was never sent, or an old one
  std::uint64_t tcp_out_of_window = 0;     // outside the receive window (keep-alives among them)
  std::uint64_t tcp_unexpected = 0;        // a control the socket's state does not take
  std::uint64_t tcp_reassembly_full = 0;   // out-of-order data beyond what the socket holds
  std::uint64_t tcp_data_after_close = 0;  // for an application that let go: answered with a reset
  // UDP and ICMP, received. A socket with a full queue counts the copy it could not keep.
  std::uint64_t udp_malformed = 0;
  std::uint64_t udp_checksum = 0;
  std::uint64_t udp_no_socket = 0;  // answered with port unreachable
  std::uint64_t udp_queue_full = 0;
  std::uint64_t icmp_malformed = 0;
  std::uint64_t icmp_checksum = 0;
  std::uint64_t icmp_queue_full = 0;
  // Sent: built, then dropped.
  std::uint64_t tx_unspecified_destination = 0;
  std::uint64_t tx_too_big = 0;                 // an IPv4 packet above the MTU
  std::uint64_t tx_no_source = 0;               // a datagram of a UDP or ICMP socket without a source address
  std::uint64_t tx_malformed = 0;               // an ICMP socket's queued message that does not parse
  std::uint64_t tcp_challenge_ack_limited = 0;  // held back by the one-a-second budget
};

struct DropCounter {
  std::string_view name;
  std::uint64_t DropStats::*count;
};

// Every counter with its name, in the order of the struct.
inline constexpr std::array<DropCounter, 28> DROP_COUNTERS{{
    {"ip_malformed", &DropStats::ip_malformed},
    {"ip_checksum", &DropStats::ip_checksum},
    {"ip_fragment", &DropStats::ip_fragment},
    {"ip_bad_source", &DropStats::ip_bad_source},
    {"ip_filtered", &DropStats::ip_filtered},
    {"ip_unknown_protocol", &DropStats::ip_unknown_protocol},
    {"ipv6_option", &DropStats::ipv6_option},
    {"tcp_malformed", &DropStats::tcp_malformed},
    {"tcp_checksum", &DropStats::tcp_checksum},
    {"tcp_no_socket", &DropStats::tcp_no_socket},
    {"tcp_missing_ack", &DropStats::tcp_missing_ack},
    {"tcp_unacceptable_ack", &DropStats::tcp_unacceptable_ack},
    {"tcp_out_of_window", &DropStats::tcp_out_of_window},
    {"tcp_unexpected", &DropStats::tcp_unexpected},
    {"tcp_reassembly_full", &DropStats::tcp_reassembly_full},
    {"tcp_data_after_close", &DropStats::tcp_data_after_close},
    {"udp_malformed", &DropStats::udp_malformed},
    {"udp_checksum", &DropStats::udp_checksum},
    {"udp_no_socket", &DropStats::udp_no_socket},
    {"udp_queue_full", &DropStats::udp_queue_full},
    {"icmp_malformed", &DropStats::icmp_malformed},
    {"icmp_checksum", &DropStats::icmp_checksum},
    {"icmp_queue_full", &DropStats::icmp_queue_full},
    {"tx_unspecified_destination", &DropStats::tx_unspecified_destination},
    {"tx_too_big", &DropStats::tx_too_big},
    {"tx_no_source", &DropStats::tx_no_source},
    {"tx_malformed", &DropStats::tx_malformed},
    {"tcp_challenge_ack_limited", &DropStats::tcp_challenge_ack_limited},
}};
static_assert(sizeof(DropStats) == DROP_COUNTERS.size() * sizeof(std::uint64_t),
              "every counter of DropStats is named in DROP_COUNTERS");

}  // namespace brastack
