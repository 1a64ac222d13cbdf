#pragma once
// What both halves of one device's DNS-over-TCP connection share: where its queries go
// upstream, the passive observer of its traffic when there is one, and the connection
// context (authorization, budget, the device's lease, cancellation).

#include <functional>
#include <memory>
#include <vector>

#include "mesh_vpn/home/dns_observation.hpp"
#include "mesh_vpn/home_types.hpp"
#include "platform/bytes.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_budget.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"
#include "userspace_gateway/home_dns/correlation.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

// The home resolvers of the connection, in order of preference, and how they are asked:
// UdpOnly sends every query by datagram.
struct UpstreamConfig {
  std::vector<platform::net::SocketAddr> resolvers;
  home::HomeResolverTransport transport = home::HomeResolverTransport::UdpAndTcp;

  bool datagram_only() const { return transport == home::HomeResolverTransport::UdpOnly; }
};

// The Home forwarder's passive observer of one connection's DNS traffic, which feeds the
// authorization's DNS observations itself. Nothing here waits for it.
class PassiveObserver {
 public:
  virtual ~PassiveObserver() = default;
  virtual bool is_cancelled() const = 0;
  // A piece of the device's framed query stream, or of the framed response stream it gets.
  virtual void observe_queries(platform::ByteView bytes) = 0;
  virtual void observe_responses(platform::ByteView bytes) = 0;
  // A query this connection failed itself, with its failed result; a full or closed event
  // queue makes the observer give up.
  virtual void report_failed(const DnsCorrelationKey& key, const home::HomeDnsObservedResult& result) = 0;
  // Closes its event queue and waits for its tasks; their failures are ignored.
  virtual platform::runtime::Task<void> stop() = 0;
};

// Starts the observer of a connection under the given cancellation, or gives none when the
// budget refuses it.
using PassiveObserverStart =
    std::function<std::shared_ptr<PassiveObserver>(platform::runtime::CancellationToken)>;

struct ConnectionContext {
  std::shared_ptr<const DnsAuthorization> authorization;
  home_budget::GatewayResourceBudget budget;
  std::shared_ptr<const home_budget::StackResourceLease> lease;  // the device's counters
  platform::runtime::CancellationToken cancellation;             // the connection's
  std::shared_ptr<PassiveObserver> observer;                     // only in observation mode
  bool passive_observation = false;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
