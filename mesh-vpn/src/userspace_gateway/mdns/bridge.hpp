#pragma once
// The shared gateway's mDNS bridge: a device's multicast question is asked again from the
// host (a socket of its own per question), the responders' unicast answers are collected
// for a short while and each goes back to the device as a UDP packet from its responder.
// Unicast DNS questions for ".local" names sent to the virtual resolver are answered from
// the system resolver instead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/mdns/messages.hpp"
#include "userspace_gateway/udp_egress.hpp"

namespace mesh_vpn::userspace_gateway::mdns {

inline constexpr std::size_t QUERIES_IN_FLIGHT = 32;
inline constexpr auto FIRST_ANSWER_WAIT = std::chrono::seconds(2);
inline constexpr auto NEXT_ANSWER_WAIT = std::chrono::milliseconds(250);
inline constexpr std::size_t DATAGRAMS_PER_QUERY = 64;
inline constexpr std::size_t ANSWERS_PER_QUERY = 16;
inline constexpr int QUERY_MULTICAST_TTL = 255;
inline constexpr std::size_t BRIDGE_QUEUE = 512;
inline constexpr auto LOCAL_LOOKUP_DEADLINE = std::chrono::seconds(5);

using Packet = std::vector<std::uint8_t>;

// Takes whole IP packets of questions until the token fires or the channel closes; at most
// 32 questions are out at once, the rest are dropped with a warning.
platform::runtime::Task<void> forward(platform::runtime::mpsc::Receiver<Packet> queries,
                                      platform::runtime::mpsc::Sender<Packet> answers, std::uint16_t mtu,
                                      platform::runtime::CancellationToken cancellation);

// One question: sent to its group, then up to 16 answers from port 5353 with the question's
// ID, waiting 2 s for the first and 250 ms for each next one; an error only when the socket
// cannot be opened or the question sent.
platform::runtime::Task<std::expected<void, std::error_code>> run_query(MdnsQuery query,
                                                                        platform::runtime::mpsc::Sender<Packet> answers,
                                                                        std::uint16_t mtu,
                                                                        platform::runtime::CancellationToken cancellation);

// The addresses the system resolver gives a host name, or its error text.
using HostLookup = std::function<std::expected<std::vector<platform::net::IpAddr>, std::string>(const std::string&)>;
std::expected<std::vector<platform::net::IpAddr>, std::string> system_host_lookup(const std::string& name);

// The answer to a unicast ".local" question from the addresses found (each once, IPv4
// first, each family in order); nothing when the query is not such a question or no address
// was found; the lookup's error (at most 5 s on the blocking pool) otherwise.
platform::runtime::Task<std::expected<std::optional<Packet>, std::string>> resolve_local_dns_query(
    Packet query, std::uint16_t mtu, HostLookup lookup = system_host_lookup);

// The UDP egress's ".local" step, resolving through `lookup`.
LocalDnsResolver local_dns_resolver(HostLookup lookup = system_host_lookup);

}  // namespace mesh_vpn::userspace_gateway::mdns
