// DNS queries of a Home device over UDP to the virtual resolver.
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/select.hpp"
#include "userspace_gateway/home_dns/udp.hpp"
#include "userspace_gateway/home_forwarder/dns_authorization.hpp"
#include "userspace_gateway/home_forwarder/udp.hpp"
#include "userspace_gateway/home_mdns/query.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::udp {

namespace udp_dns_detail {

VpnError current_network_refused() {
  return VpnError::security("current-network DNS cannot enter Home virtual DNS");
}

home::HomeDnsObservedResult unanswered(std::uint8_t kind) { return {std::nullopt, true, kind}; }

namespace rt = platform::runtime;

// The answer to a query, or a server failure when resolution fails; nothing when the query
// cannot carry one.
rt::Task<std::optional<Payload>> reply_to(const Payload& query, const home::EffectiveHomeDns& dns,
                                          const home_authorization::HomeAuthorizationHandle& authorization,
                                          rt::CancellationToken cancel) {
  const platform::ByteView payload(query.data(), query.size());
  const LeaseDnsAuthorization dns_authorization(authorization);
  DnsResolution result = std::optional<Payload>();
  if (auto valid = userspace_stack::dns_message::validate_query(payload); !valid) {
    result = std::unexpected(std::move(valid.error()));
  } else {
    std::optional<home_authorization::HomeDnsQueryObservation> observation;
    if (!std::holds_alternative<home::CurrentNetworkDns>(dns.kind)) {
      auto begun = authorization.begin_dns_observation(home_authorization::HomeDnsQueryTransport::Udp);
      if (begun) observation.emplace(std::move(*begun));
    }
    auto resolving = resolve_dns(payload, dns, dns_authorization, std::move(cancel));
    result = co_await std::move(resolving);
    if (observation) {
      if (auto outcome = observed_outcome(payload, result)) (void)std::move(*observation).finish(*outcome);
    }
  }
  if (result && *result) co_return std::move(**result);
  auto failure = userspace_stack::dns_message::server_failure_response(payload);
  if (!failure) co_return std::nullopt;
  co_return std::move(*failure);
}

}  // namespace udp_dns_detail

namespace rt = platform::runtime;

std::optional<home::HomeDnsObservedResult> observed_outcome(platform::ByteView query, const DnsResolution& result) {
  if (result) {
    if (!*result) return udp_dns_detail::unanswered(0);
    auto observed = userspace_stack::dns_message::observed_response(query, **result);
    if (!observed) return std::nullopt;
    return *observed;
  }
  switch (result.error().kind()) {
    case VpnError::Kind::ConnectionTimeout:
      return udp_dns_detail::unanswered(0);
    case VpnError::Kind::Io:
      return udp_dns_detail::unanswered(1);
    case VpnError::Kind::Protocol:
      return udp_dns_detail::unanswered(2);
    default:
      return std::nullopt;
  }
}

rt::Task<DnsResolution> query_fallback(const std::vector<platform::net::SocketAddr>& resolvers, platform::ByteView query,
                                       const home_dns::DnsAuthorization& authorization, rt::CancellationToken cancel) {
  std::optional<VpnError> latest;
  // One resolver at a time, never in parallel.
  for (const auto& resolver : resolvers) {
    auto asking = home_dns::query_udp(resolver, query, authorization, cancel);
    auto answer = co_await std::move(asking);
    if (!answer) {
      latest = std::move(answer.error());
      continue;
    }
    if (*answer) co_return std::move(*answer);
  }
  if (latest) co_return std::unexpected(std::move(*latest));
  co_return std::optional<Payload>();
}

rt::Task<DnsResolution> resolve_dns(platform::ByteView query, const home::EffectiveHomeDns& dns,
                                    const home_dns::DnsAuthorization& authorization, rt::CancellationToken cancel) {
  const bool current_network = std::holds_alternative<home::CurrentNetworkDns>(dns.kind);
  if (userspace_stack::dns_message::local_address_question(query)) {
    if (current_network) co_return std::unexpected(udp_dns_detail::current_network_refused());
    if (!authorization.mdns_scope()) co_return std::unexpected(VpnError::security("Home multicast DNS scope is unavailable"));
    auto asking = home_mdns::query(authorization, query, std::move(cancel));
    co_return co_await std::move(asking);
  }
  if (const auto* strict = std::get_if<home::StrictHomeDns>(&dns.kind)) {
    auto asking = home_dns::query_udp(strict->resolver, query, authorization, std::move(cancel));
    co_return co_await std::move(asking);
  }
  if (const auto* fallback = std::get_if<home::HostFallbackDns>(&dns.kind)) {
    const std::vector<platform::net::SocketAddr> none;
    auto asking = query_fallback(fallback->resolvers ? *fallback->resolvers : none, query, authorization, std::move(cancel));
    co_return co_await std::move(asking);
  }
  co_return std::unexpected(udp_dns_detail::current_network_refused());
}

rt::Task<UdpCompletion> run_dns(home_budget::FlowReservation permit, fair_share::Claim descriptors,
                                netstack_brastack::udp::Datagram query, home::EffectiveHomeDns dns,
                                home_authorization::HomeAuthorizationHandle authorization,
                                std::shared_ptr<SharedWriteHalf> write, rt::CancellationToken cancel) {
  std::vector<fair_share::Claim> claims;
  claims.push_back(std::move(descriptors));
  auto taking = udp_sessions::take_places(std::move(claims), cancel);
  auto places = co_await std::move(taking);
  if (!places) co_return UdpCompletion{};
  auto recalled = udp_sessions::any_recalled(*places);
  auto replying = udp_dns_detail::reply_to(query.payload, dns, authorization, cancel);
  auto first = co_await rt::select_in_order(std::move(recalled), std::move(replying));
  if (first.index() == 0) co_return UdpCompletion{};
  std::optional<Payload>& reply = std::get<1>(first);
  if (!reply) co_return UdpCompletion{};
  auto writing = write_to_device(std::move(write), authorization, std::move(*reply), query.destination, query.source);
  (void)co_await std::move(writing);
  (void)permit;
  co_return UdpCompletion{};
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::udp
