#include "userspace_gateway/home_dns/tcp/proxy.hpp"

#include "platform/runtime/select.hpp"
#include "userspace_gateway/home_dns/tcp/drive_local.hpp"
#include "userspace_gateway/home_dns/tcp/exchange.hpp"
#include "userspace_gateway/home_dns/tcp/upstream.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

platform::runtime::Task<VpnResult<void>> proxy_queries(local_io::AdmittedReceiver admitted,
                                                       local_io::CompletedSender completed,
                                                       const UpstreamConfig& upstream,
                                                       const ConnectionContext& context) {
  upstream::RemoteState remote;
  auto exchanging = exchange_queries(completed, std::move(admitted), upstream, context, remote);
  auto result = co_await std::move(exchanging);
  auto closing = remote.close();
  co_await std::move(closing);
  co_return result;
}

platform::runtime::Task<VpnResult<void>> proxy_frames(
    BufferedStream& stream, UpstreamConfig upstream, std::shared_ptr<const DnsAuthorization> authorization,
    home_budget::GatewayResourceBudget budget, std::shared_ptr<const home_budget::StackResourceLease> lease,
    platform::runtime::CancellationToken cancellation, bool passive_observation,
    PassiveObserverStart start_observer) {
  namespace rt = platform::runtime;
  std::shared_ptr<PassiveObserver> observer;
  if (passive_observation && start_observer) observer = start_observer(cancellation);
  auto admitted_channel = rt::mpsc::channel<pending::AdmittedQuery>(local_io::ADMITTED_CHANNEL_CAPACITY);
  auto completed_channel = rt::mpsc::channel<local_io::CompletedQuery>(local_io::COMPLETED_CHANNEL_CAPACITY);
  const ConnectionContext context{std::move(authorization),   std::move(budget), std::move(lease),
                                  cancellation.child_token(), observer,          passive_observation};

  auto local = local_io::drive_local(stream, std::move(admitted_channel.first),
                                     std::move(completed_channel.second), context);
  auto queries = proxy_queries(std::move(admitted_channel.second), std::move(completed_channel.first),
                               upstream, context);
  // Lvalues: the half that has not finished keeps running, polled from a random side first.
  auto first = co_await rt::select(local, queries);
  VpnResult<void> first_result =
      first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
  rt::Task<VpnResult<void>>& other = first.index() == 0 ? queries : local;
  VpnResult<void> result;
  if (first_result) {
    result = co_await other;
  } else {
    context.cancellation.cancel();
    (void)co_await other;
    result = std::move(first_result);
  }
  if (observer) {
    auto stopping = observer->stop();
    co_await std::move(stopping);
  }
  co_return result;
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
