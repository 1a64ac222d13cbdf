/*
 * Takes a prepared service through its whole life in one coroutine. Role and device are checked
 * first; then the shared objects are built and the workers spawned into one set, where they work
 * together through the mesh pool, the admission, the outbound queue and a watch channel for
 * sharing visibility. A start-up error after the checks goes through `abandon_start`. Otherwise
 * the coroutine waits for cancellation or for a worker to end, then takes things down in a fixed
 * order: token, workers, client authorization, Home leases, forwarders, pool.
 */
#include "service/attached/run.hpp"

#include <optional>
#include <string>
#include <utility>

#include "home_runtime/admission_adapters.hpp"
#include "home_runtime/directory/publisher.hpp"
#include "home_runtime/pairing_transport.hpp"
#include "home_runtime/pool_links.hpp"
#include "mesh/host_reporting/report.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "service/adapters/pool_adapters.hpp"
#include "service/attached/device.hpp"
#include "service/attached/handlers.hpp"
#include "service/attached/workers.hpp"
#include "service/home/client_authorization.hpp"
#include "service/home/retirement.hpp"
#include "service/inbound/pool_adapters.hpp"
#include "service/inbound/pump.hpp"
#include "service/renewal/renewal.hpp"
#include "service/renewal/request.hpp"
#include "service/sender/batch_sender.hpp"
#include "service/sender/feeder.hpp"
#include "service/sender/queue.hpp"
#include "service/sender/tunnel_policy.hpp"

namespace mesh_vpn::service::attached {

namespace rt = platform::runtime;

namespace attached_run_detail {

// Gives the pairing loop the result type of the other workers and keeps the host alive in this
// frame while the loop runs. The loop's end is turned into success, which `wait_for_workers` still
// reports as an unexpected stop unless the service was cancelled.
rt::Task<VpnResult<void>> pairing_updates(std::shared_ptr<pairing::PairingHost> host,
                                          rt::CancellationToken token) {
  auto running = host->run_updates(std::move(token));
  co_await std::move(running);
  co_return VpnResult<void>();
}

// Holds the status alive for the renewal, which borrows it.
rt::Task<VpnResult<void>> renewal(std::shared_ptr<home::ClientMesh> mesh, std::string gateway,
                                  renewal::RenewalRequest request,
                                  rt::watch::Receiver<std::uint64_t> visibility, rt::CancellationToken token,
                                  std::shared_ptr<telemetry::Telemetry> telemetry) {
  auto renewing = renewal::renew_client_admission(std::move(mesh), std::move(gateway), std::move(request),
                                                  std::move(visibility), std::move(token), *telemetry);
  co_return co_await std::move(renewing);
}

// Keeps the reporter alive for the report task, which borrows it; it wakes on the admission's
// lease changes.
rt::Task<VpnResult<void>> run_host_report(mesh::host_reporting::HostReporter reporter,
                                          std::shared_ptr<admission::GatewayAdmission> admission,
                                          std::shared_ptr<telemetry::Telemetry> telemetry, rt::CancellationToken token) {
  auto reporting = mesh::host_reporting::run(reporter, admission->lease_versions(), std::move(token),
                                             std::move(telemetry));
  co_return co_await std::move(reporting);
}

// A start that failed after the role check leaves nothing behind: the workers already
// started are aborted and the pool is shut down before the error is returned.
rt::Task<VpnResult<void>> abandon_start(WorkerSet& workers, std::shared_ptr<mesh::MeshPool> pool,
                                        VpnError error) {
  // The workers are borrowed from the caller's frame, so the caller has to await this task before
  // it returns. They are aborted first, so that they are no longer using the pool when it shuts
  // down.
  auto aborting = workers.shutdown();
  co_await std::move(aborting);
  auto stopping = pool->shutdown();
  co_await std::move(stopping);
  co_return std::unexpected(std::move(error));
}

// The mode decides first: outside Gateway mode the role is Client, even if an admission is passed.
// In Gateway mode only an admission that reports a plain gateway gives ClassicGateway; a null
// admission falls to HomeHost.
inbound::ServiceRole service_role(config::VpnMode mode,
                                  const std::shared_ptr<admission::GatewayAdmission>& admission) {
  if (mode != config::VpnMode::Gateway) return inbound::ServiceRole::Client;
  return admission && admission->plain_gateway() ? inbound::ServiceRole::ClassicGateway
                                                 : inbound::ServiceRole::HomeHost;
}

}  // namespace attached_run_detail

rt::Task<VpnResult<void>> run_attached_service(
    PreparedService prepared, rt::CancellationToken service, std::shared_ptr<telemetry::Telemetry> telemetry,
    std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device, home_setup::SharedHomeInventory* inventory) {
  using namespace attached_run_detail;
  const config::AppConfig& config = prepared.config;
  const std::shared_ptr<mesh::MeshPool> pool = prepared.mesh_pool;
  const std::shared_ptr<const PolicySet> policy = prepared.policy;
  const bool gateway = config.mode == config::VpnMode::Gateway;

  // The role and the device must fit before anything starts.
  std::string status;
  if (device) {
    // A packet device and a Home authorization in the policy exclude each other here, in either
    // mode. No worker exists yet, so shutting the pool down is all the cleanup this return needs.
    if (policy->home_authorization()) {
      auto stopping = pool->shutdown();
      co_await std::move(stopping);
      co_return std::unexpected(VpnError::config(std::string(HOME_ROUTES_TEXT)));
    }
    status = gateway ? HOST_RUNNING_TEXT : CLIENT_RUNNING_TEXT;
  } else {
    // Without a device only a client may go on; a gateway is refused. Every later step that needs
    // the device can therefore test `client_device` alone.
    if (gateway) {
      auto stopping = pool->shutdown();
      co_await std::move(stopping);
      co_return std::unexpected(VpnError::state(std::string(NO_DEVICE_TEXT)));
    }
    status = ON_HOME_NETWORK_TEXT;
  }

  // A failed lookup is not an error at this point: it becomes a null admission, and the
  // gateway-only parts below are skipped. The host reporter repeats the lookup further down, where
  // a failure does end the start.
  auto admission_found = policy->gateway_admission();
  const std::shared_ptr<admission::GatewayAdmission> admission = admission_found ? *admission_found : nullptr;
  const std::shared_ptr<home_runtime::HomeHostRuntime> runtime = prepared.home_runtime;
  // Workers get a child token, so the teardown can stop them without cancelling `service` itself.
  // That keeps `service.is_cancelled()` meaningful in `wait_for_workers`: it tells a requested
  // stop from a worker that ended by itself.
  const rt::CancellationToken workers_token = service.child_token();

  // The directory publisher, when a Home host's runtime can have the sharing lanes.
  std::optional<home_runtime::directory::DirectoryPublisher> publisher;
  if (runtime && admission) {
    // The sharing lanes have to be taken out before `prepared.incoming` is moved into the inbound
    // pump below. If they can't be had, the service runs on without a directory publisher.
    auto lanes = prepared.incoming.take_sharing(std::nullopt);
    if (lanes) {
      publisher.emplace(home_runtime::directory::DirectoryPublisher{
          .token = workers_token,
          .registry = runtime->registry(),
          .file_sharing = runtime->file_sharing_changes(),
          .admission = admission,
          .mesh = std::make_shared<home_runtime::PoolDirectoryMesh>(pool),
          .directory_lane = std::move(lanes->first),
          .file_lane = std::move(lanes->second),
          .status = telemetry,
      });
    }
  }

  // This handle is used at both ends of the run: it is bound for renewal and answers now, and
  // cancelled and drained during the teardown.
  const std::optional<home_authorization::HomeAuthorizationHandle> client_authorization =
      policy->home_authorization();
  std::shared_ptr<HomeClientDevice> client_device;
  if (device) client_device = std::make_shared<HomeClientDevice>(device, admission, client_authorization);

  // The client's sharing visibility: the pump raises it, the renewal follows it. The host
  // drops its sending end, so the receiver sees the channel closed.
  auto [visibility_sender, visibility_receiver] = rt::watch::channel<std::uint64_t>(0);
  std::optional<rt::watch::Sender<std::uint64_t>> visibility;
  // Only a client keeps the sender, which then moves into the handlers. The next line moves the
  // original into a scope that ends at once, so on a gateway the sending end is gone before any
  // worker starts.
  if (!gateway) visibility.emplace(std::move(visibility_sender));
  { [[maybe_unused]] auto dropped = std::move(visibility_sender); }

  // Declared before the workers so that the runtime is detached after they were aborted.
  std::optional<home_runtime::HomeHostDetach> detach;
  WorkerSet workers;

  // The session's workers join the same set as the rest, so they are waited for and stopped with
  // them. `detach` is armed only after attaching; being declared before `workers`, it is destroyed
  // after them on every return path.
  if (runtime && admission) {
    home_runtime::HomeHostSession session = runtime->attach(admission, config);
    std::move(session).spawn(workers, workers_token);
    detach.emplace(runtime);
  }

  std::shared_ptr<sender::OutboundQueue> queue;
  if (client_device) {
    // From here on workers may already be running, so an error must go through `abandon_start` and
    // not simply return.
    auto created = sender::OutboundQueue::create(config.mtu, rt::clock());
    if (!created) {
      auto abandoning = abandon_start(workers, pool, std::move(created.error()));
      co_return co_await std::move(abandoning);
    }
    queue = std::move(*created);
    const auto tunnel_policy = std::make_shared<const sender::TunnelPolicy>(*policy);
    // One worker reads packets from the device into the queue, and two senders drain that same
    // queue into the mesh. They differ only in their last argument. Without a device there is no
    // queue and none of the three is started.
    workers.spawn(sender::device_to_mesh_queue(client_device, tunnel_policy, queue, workers_token, telemetry,
                                               config.mtu));
    const auto routed = sender::routed_send(pool);
    workers.spawn(sender::mesh_sender(routed, queue, workers_token, telemetry, 1));
    workers.spawn(sender::mesh_sender(routed, queue, workers_token, telemetry, 0));
  }

  std::shared_ptr<home::ClientMesh> client_mesh;
  std::optional<home::ClientAuthorization> client_bound;
  if (client_authorization) {
    client_bound = home::ClientAuthorization::bind(*client_authorization);
    // The password has to be set before `client_bound` is used below: the handlers receive a copy
    // of it, and the renewal request is built from it. A later change to `client_bound` would not
    // reach the handlers.
    client_bound->access_password = config.home_access_password;
  }
  {
    // The same answer mesh serves the pump and its Home admission services, and the handlers get
    // the same role, admission and device as the pump, so both sides judge a message by the same
    // state.
    const auto answers = inbound::home_admission_mesh(pool);
    if (!gateway) client_mesh = std::make_shared<adapters::PoolClientMesh>(pool);
    std::shared_ptr<pairing::PairingHost> pairing_host = admission ? admission->pairing() : nullptr;
    auto handlers = std::make_shared<ServiceHandlers>(ServiceHandlerParts{
        .role = service_role(config.mode, admission),
        .pool = pool,
        .admission = admission,
        .device = client_device,
        .telemetry = telemetry,
        .mtu = config.mtu,
        .pairing = pairing_host,
        .pairing_transport =
            pairing_host ? std::make_shared<home_runtime::MeshPairingTransport>(pool) : nullptr,
        .client_authorization = std::make_shared<FixedClientAuthorization>(client_bound),
        .client_mesh = client_mesh,
        .sharing_visibility = std::move(visibility),
    });
    inbound::InboundPump pump;
    // The role is worked out again from the same two inputs as for the handlers, so the two values
    // agree; a change to one call has to be made to the other.
    pump.role = service_role(config.mode, admission);
    pump.gateway_identity = config.gateway_identity;
    pump.admission = admission;
    pump.endpoints = pool;
    pump.mesh = answers;
    pump.home_services = home::HomeAdmissionServices{
        .device = client_device,
        .admission = admission,
        .mesh = answers,
        .network = std::make_shared<home_runtime::InventoryNetworkCheck>(inventory ? *inventory
                                                                                   : home_setup::home_inventory()),
        .host = runtime ? std::make_shared<home_runtime::RuntimeHostGate>(runtime) : nullptr,
    };
    pump.packet_device = client_device != nullptr;
    pump.telemetry = telemetry;
    pump.handlers = std::move(handlers);
    // This moves `prepared.incoming` away, so nothing after this line may read from it.
    workers.spawn(inbound::mesh_to_device(std::move(pump), std::move(prepared.incoming), workers_token));
  }

  if (admission) {
    // A gateway without a device was already refused above, so this can only be reached when an
    // admission turns up outside Gateway mode.
    if (!client_device) {
      auto abandoning = abandon_start(workers, pool, missing_gateway_device());
      co_return co_await std::move(abandoning);
    }
    if (admission->pairing()) workers.spawn(pairing_updates(admission->pairing(), workers_token));
    workers.spawn(home::retire_home_forwarders(client_device, admission, workers_token));
  }

  std::optional<renewal::SharingAdvertisements> advertisements;
  std::shared_ptr<sharing::link::LinkEnd> link_end;
  if (prepared.sharing_link) {
    // Both the advertisements and the link's end are taken out before the link itself is moved
    // into its worker. The advertisements go on to the renewal request, and the end is kept to
    // record the outcome later.
    auto advertised = prepared.sharing_link->advertisements();
    advertisements.emplace(renewal::SharingAdvertisements{std::move(advertised.visibility),
                                                          std::move(advertised.directory_revision)});
    link_end = prepared.sharing_link->end;
    workers.spawn(
        sharing::link::SharingLink::run(std::move(*prepared.sharing_link), workers_token, telemetry));
  }

  // A client needs a gateway identity, a bound authorization and a valid renewal request, tested
  // in that order; the first one missing gives the error. Workers are already running by now, so
  // each failure abandons the start.
  if (!gateway) {
    if (!config.gateway_identity) {
      auto abandoning = abandon_start(workers, pool, VpnError::config(std::string(NO_GATEWAY_IDENTITY_TEXT)));
      co_return co_await std::move(abandoning);
    }
    if (!client_bound) {
      auto abandoning =
          abandon_start(workers, pool, VpnError::state(std::string(NO_CLIENT_AUTHORIZATION_TEXT)));
      co_return co_await std::move(abandoning);
    }
    auto request = renewal::RenewalRequest::home(*client_bound, std::move(advertisements));
    if (!request) {
      auto abandoning = abandon_start(workers, pool, std::move(request.error()));
      co_return co_await std::move(abandoning);
    }
    workers.spawn(renewal(client_mesh, *config.gateway_identity, std::move(*request), visibility_receiver,
                          workers_token, telemetry));
  }

  // The publisher was only filled in earlier; it starts here, after the client and admission
  // checks that could still have ended the start.
  if (publisher) workers.spawn(home_runtime::directory::DirectoryPublisher::run(std::move(*publisher)));

  telemetry->set_state(telemetry::StatusCode::Running, status);

  if (prepared.management) workers.spawn((*prepared.management)(workers_token));

  if (prepared.host_reporter) {
    auto reporting_admission = policy->gateway_admission();
    // The reporter wakes on the admission's lease changes, so it can't run without one. Unlike the
    // first lookup, a failure here is returned to the caller.
    if (!reporting_admission) {
      auto abandoning = abandon_start(workers, pool, std::move(reporting_admission.error()));
      co_return co_await std::move(abandoning);
    }
    workers.spawn(run_host_report(std::move(*prepared.host_reporter), std::move(*reporting_admission), telemetry,
                                  workers_token));
  }

  auto waiting = wait_for_workers(workers, service);
  VpnResult<void> outcome = co_await std::move(waiting);

  // The link gets the outcome of the wait only. Errors from retirement or forwarder shutdown arise
  // later and appear solely in the returned result.
  if (link_end) link_end->record(outcome);
  // Both cancellations come before the join: workers have to see the request to stop before
  // `stop_workers` starts counting its waits. The authorization is drained only after the workers
  // are gone.
  workers_token.cancel();
  if (client_authorization) client_authorization->cancel();
  auto stopping = stop_workers(workers);
  co_await std::move(stopping);
  if (client_authorization) {
    auto draining = client_authorization->drain();
    co_await std::move(draining);
  }

  // A default-constructed result is a success, so a step skipped for lack of an admission or
  // device doesn't change the final result.
  VpnResult<void> retirement;
  if (admission && client_device) {
    // Leases are revoked before their retirements are finished, and the forwarder registry is shut
    // down after that, because retiring a lease still goes through the device. The pool closes
    // last, and an error in an earlier step doesn't keep the later ones from running.
    auto revoking = home::revoke_home_leases(*admission);
    co_await std::move(revoking);
    auto finishing = home::finish_home_retirements(*client_device, *admission);
    retirement = co_await std::move(finishing);
  }
  VpnResult<void> forwarders;
  if (client_device) {
    auto shutting = client_device->shutdown_forwarders();
    forwarders = co_await std::move(shutting);
  }
  auto pool_stopping = pool->shutdown();
  co_await std::move(pool_stopping);
  co_return service_result(std::move(outcome), retirement, forwarders);
}

}  // namespace mesh_vpn::service::attached
