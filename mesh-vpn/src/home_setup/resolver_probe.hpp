#pragma once
// The probe of the home resolver: one fixed query for example.com (type A, class IN, RFC
// 1035) sent at once over UDP and over TCP, and per transport whether a well-formed answer
// came back in time. The answer's records are not looked at and nothing is retried.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home_setup/error.hpp"
#include "platform/clock.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::home_setup {

enum class HomeResolverOutcome : std::uint8_t {
  Answered,  // an answer that passed the checks arrived in time
  TimedOut,
  Failed,  // the socket failed, or the answer failed the checks
};

struct HomeResolverProbe {
  platform::net::SocketAddr resolver;
  HomeResolverOutcome udp = HomeResolverOutcome::Failed;
  HomeResolverOutcome tcp = HomeResolverOutcome::Failed;
  friend bool operator==(const HomeResolverProbe&, const HomeResolverProbe&) = default;
};

// Probes the policy's resolver over both transports, each within `time_limit`.
// ZeroProbeTimeout for a limit of zero, LoopbackConsentRequired for a loopback resolver the
// owner did not accept; nothing is sent in either case.
platform::runtime::Task<std::expected<HomeResolverProbe, HomeSetupError>> probe_policy_resolver(
    home::HostHomePolicy policy, platform::Duration time_limit);

namespace resolver {

inline constexpr std::size_t DNS_QUERY_LEN = 29;
inline constexpr std::size_t DNS_HEADER_LEN = 12;
using DnsQuery = std::array<std::uint8_t, DNS_QUERY_LEN>;

// Header (the ID, recursion desired, one question), then example.com A IN; no EDNS.
DnsQuery dns_query(std::uint16_t id);

enum class AnswerError : std::uint8_t { InvalidLength, Invalid };
// "invalid DNS response length", "invalid DNS response".
std::string_view to_string(AnswerError error);

// The answer to `query`: at least a header and as long as the query, the query's ID, QR set
// and RCODE 0, one question, and the query's question section byte for byte.
std::expected<void, AnswerError> check_answer(std::span<const std::uint8_t> query,
                                              std::span<const std::uint8_t> response);
// The length prefix of an answer over TCP: more than a header's 11 bytes.
std::expected<void, AnswerError> check_tcp_length(std::uint16_t length);

platform::runtime::Task<HomeResolverOutcome> probe_udp(platform::net::SocketAddr resolver, DnsQuery query,
                                                       platform::Duration time_limit);
platform::runtime::Task<HomeResolverOutcome> probe_tcp(platform::net::SocketAddr resolver, DnsQuery query,
                                                       platform::Duration time_limit);

struct TransportOutcomes {
  HomeResolverOutcome udp = HomeResolverOutcome::Failed;
  HomeResolverOutcome tcp = HomeResolverOutcome::Failed;
  friend bool operator==(const TransportOutcomes&, const TransportOutcomes&) = default;
};

// Both transports at once on the caller's task; completes when both have finished.
platform::runtime::Task<TransportOutcomes> probe_home_resolver(platform::net::SocketAddr resolver, DnsQuery query,
                                                               platform::Duration time_limit);

}  // namespace resolver

}  // namespace mesh_vpn::home_setup
