#include "userspace_gateway/home_dns/tcp/datagram.hpp"

#include "userspace_gateway/home_dns/udp.hpp"
#include "userspace_gateway/home_mdns/query.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

platform::runtime::Task<DatagramOutcome> datagram_exchange(
    std::optional<platform::net::SocketAddr> resolver, std::shared_ptr<const std::vector<std::uint8_t>> query,
    std::uint64_t exchange_id, DnsCorrelationKey key, std::shared_ptr<const DnsAuthorization> authorization,
    platform::runtime::CancellationToken cancellation) {
  namespace dm = userspace_stack::dns_message;
  DatagramOutcome outcome{exchange_id, key, DatagramResult()};
  if (dm::local_address_question(*query)) {
    auto asking = home_mdns::query(*authorization, *query, std::move(cancellation));
    outcome.result = co_await std::move(asking);
    co_return outcome;
  }
  if (!resolver) {
    outcome.result = std::unexpected(VpnError::state("Home DNS has no configured resolver"));
    co_return outcome;
  }
  // Whatever the device advertised, the resolver may answer with up to the UDP DNS limit.
  const dm::PossiblyCopiedMessage message =
      dm::with_edns_udp_payload_within(*query, UDP_DNS_LIMIT, UDP_DNS_LIMIT);
  auto asking = query_udp(*resolver, message.bytes(), *authorization, std::move(cancellation));
  outcome.result = co_await std::move(asking);
  co_return outcome;
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
