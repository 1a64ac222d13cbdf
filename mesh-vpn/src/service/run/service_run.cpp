/*
 * Takes a gateway from its host key to the attached service through nested coroutines. The
 * outermost loads the key, has the pool started and the preparation finished, attaches the host
 * reporter and passes the prepared service on to forwarding, which starts the gateway device and
 * calls the attached service. The prepared service is moved down this chain and carries the pool
 * with it. An error found before the pool exists is returned directly; the step that finds a later
 * one awaits the pool's shutdown first. Inner steps borrow the start and the host from the
 * outermost frame.
 */
#include "service/run/service_run.hpp"

#include <optional>
#include <utility>

#include "host_identity/host_key.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "relay_lib/access_control/access_controller.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "service/home/client_admission.hpp"
#include "service/run/preparation.hpp"

namespace mesh_vpn::service::run {

namespace service_run_detail {

namespace rt = platform::runtime;
using telemetry::StatusCode;

// Awaits the pool's shutdown and gives the error back unchanged. The error is held by value in
// this frame during the wait, but the pool is a reference, so the caller's pointer must stay in
// place until the task ends; callers ensure this by awaiting the task at once.
rt::Task<VpnError> shut_down_then(const std::shared_ptr<mesh::MeshPool>& pool, VpnError error) {
  auto stopping = pool->shutdown();
  co_await std::move(stopping);
  co_return error;
}

// The host reporter runs only for a Home host with a registration and a reporting transport.
void attach_host_reporter(PreparedService& prepared, std::optional<config::VantorelHostConfig> registration,
                          const relay_lib::crypto::SigningKey& key,
                          std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime) {
  // A missing runtime or registration is a normal case and passes silently, while having both with
  // an incomplete transport is logged. In neither case does the preparation fail.
  if (home_runtime && registration) {
    const auto& transport = home_runtime->reporter_transport();
    if (transport.client && transport.base_address) {
      prepared.host_reporter = mesh::host_reporting::HostReporter::with_client(
          *registration, key, transport.client, transport.base_address, home_runtime->registry(),
          home_runtime->reporting());
    } else {
      VLOG_WARN(LOG_TARGET, "Vantorel host reporting has no transport and stays off");
    }
  }
  // Handed over with or without a reporter, and last, because the code above still reads the
  // transport and the registry through this pointer.
  prepared.home_runtime = std::move(home_runtime);
}

}  // namespace service_run_detail

// Both references are read again after the pool start has been awaited, so the caller must keep
// the start and the host alive until this task ends.
platform::runtime::Task<VpnResult<PreparedService>> prepare_service_with_gateway_admission(
    const GatewayServiceStart& start, const ServiceHost& host, std::shared_ptr<const relay_lib::crypto::SigningKey> key) {
  using namespace service_run_detail;
  if (auto valid = start.config.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  start.telemetry->publish_status(StatusCode::Preparing, "Loading identity", std::nullopt);
  // The text form is taken from the key here because the pointer is moved into the pool's start
  // below.
  const std::string identity_text =
      relay_lib::crypto::AsymCrypt::verifying_key_to_string(key->verifying_key());
  VLOG_INFO(LOG_TARGET, "VPN identity ready", {"identity", identity::identity_label(identity_text)});
  start.telemetry->set_public_key(identity_text);
  auto access = std::make_shared<const relay_lib::access_control::AccessController>(
      relay_lib::access_control::AccessController::default_controller());
  start.telemetry->set_state(StatusCode::Preparing, "Connecting to seed relays");

  mesh::MeshPoolStart pool_start;
  pool_start.seed_relays = start.seed_relays;
  pool_start.identity_key = std::move(key);
  pool_start.access = std::move(access);
  pool_start.service_cancellation = start.cancellation;
  pool_start.telemetry = start.telemetry;
  pool_start.adjust_network_for_tests = host.adjust_network_for_tests;
  auto starting = mesh::MeshPool::start(std::move(pool_start));
  auto started = co_await std::move(starting);
  // No pool came up, so this error needs no shutdown, unlike the one after the completion step.
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<mesh::MeshPool> pool = std::move(started->first);

  // The start is const, so its configuration is copied and the admission may replace the copy
  // freely. The local pool pointer is kept as well, since the failure branch needs it after the
  // callee has consumed its own.
  auto finishing = finish_service_preparation(start.config, pool, std::move(started->second),
                                              start.cancellation, start.telemetry, start.admission);
  auto prepared = co_await std::move(finishing);
  if (!prepared) {
    auto failing = shut_down_then(pool, std::move(prepared.error()));
    co_return std::unexpected(co_await std::move(failing));
  }
  co_return std::move(*prepared);
}

platform::runtime::Task<VpnResult<PreparedService>> prepare_userspace_gateway(
    const GatewayServiceStart& start, const ServiceHost& host, std::shared_ptr<const relay_lib::crypto::SigningKey> key) {
  using namespace service_run_detail;
  // Checked before anything is started, so a wrong mode costs no pool and needs no cleanup.
  if (start.config.mode != config::VpnMode::Gateway) {
    co_return std::unexpected(VpnError::state("userspace gateway service requires VPN host mode"));
  }
  auto preparing = prepare_service_with_gateway_admission(start, host, std::move(key));
  auto prepared = co_await std::move(preparing);
  // The nested step has already shut down any pool it started, so the error passes through as it
  // is.
  if (!prepared) co_return prepared;
  // Both addresses must match. A correct IPv4 address with a different IPv6 address is refused
  // too, and by now the pool is running and has to be stopped.
  if (prepared->tunnel.ipv4 != admission::GATEWAY_TUNNEL_IPV4 ||
      prepared->tunnel.ipv6 != home::GATEWAY_TUNNEL_IPV6) {
    auto failing = shut_down_then(prepared->mesh_pool,
                                  VpnError::state("userspace gateway received invalid tunnel addresses"));
    co_return std::unexpected(co_await std::move(failing));
  }
  co_return prepared;
}

platform::runtime::Task<VpnResult<void>> serve_userspace_gateway(PreparedService prepared,
                                                                 const GatewayServiceStart& start,
                                                                 AttachedService attached,
                                                                 const ServiceHost& host) {
  using namespace service_run_detail;
  start.telemetry->publish_status(StatusCode::Preparing, "Starting VPN userspace host", std::nullopt);
  // The MTU comes from the prepared configuration, which the admission may have changed, while the
  // DNS servers and the admission come from the start.
  GatewayDeviceStart device_start{
      .dns_overrides = start.dns_servers,
      .admission = start.admission,
      .cancellation = start.cancellation,
      .mtu = prepared.config.mtu,
      .host = host.gateway,
  };
  auto starting = start_gateway_device(std::move(device_start));
  auto device = co_await std::move(starting);
  if (!device) {
    // The prepared service has not been moved yet, so its pool pointer is still valid for the
    // shutdown.
    auto failing = shut_down_then(prepared.mesh_pool, std::move(device.error()));
    co_return std::unexpected(co_await std::move(failing));
  }
  // The packet service: the attached service with the device.
  auto running =
      attached(std::move(prepared), start.cancellation, start.telemetry, std::move(device->device));
  // Awaited here rather than returned as a task, so the callable stays alive in this frame while
  // its coroutine runs; a lambda coroutine reads its captures from the callable itself. The pool
  // now belongs to the attached service, so no shutdown follows.
  co_return co_await std::move(running);
}

platform::runtime::Task<VpnResult<void>> run_forwarding(PreparedService prepared,
                                                        const GatewayServiceStart& start,
                                                        AttachedService attached, const ServiceHost& host) {
  using namespace service_run_detail;
  // The pool is already running at this point, so even this plain refusal has to wait for its
  // shutdown.
  if (prepared.config.host_forwarding == config::HostForwarding::Kernel) {
    KernelForwardingError unsupported{KernelForwardingError::UnsupportedPlatform{}};
    auto failing = shut_down_then(prepared.mesh_pool, VpnError::kernel_forwarding(std::move(unsupported)));
    co_return std::unexpected(co_await std::move(failing));
  }
  auto serving = serve_userspace_gateway(std::move(prepared), start, std::move(attached), host);
  co_return co_await std::move(serving);
}

// The start and the host are taken by value because the nested coroutines hold references to them
// across their waits; this frame keeps both alive until the last one is done.
platform::runtime::Task<VpnResult<void>> run_userspace_gateway_with_dns_and_admission(
    GatewayServiceStart start, AttachedService attached, ServiceHost host) {
  using namespace service_run_detail;
  // Loaded once for the whole run, and the key file exists from here on, whatever the checks
  // below decide. A Home host's state files and the identity its runtime started with keep
  // their key: a key missing or replaced while the host runs refuses the run, never makes a
  // new identity.
  host_identity::KeyLookup lookup{.key = start.config.identity_path};
  // Without a runtime both fields stay unset, and the lookup goes by the key path alone.
  if (start.home_runtime) {
    lookup.state_directory = start.home_runtime->state_directory();
    lookup.running_identity = start.home_runtime->host_identity();
  }
  auto loaded = host_identity::load_host_key(lookup);
  if (!loaded) co_return std::unexpected(loaded.error().vpn_error());
  // Shared because the preparation takes its own pointer to the key while this frame keeps one for
  // the host reporter.
  const auto key = std::make_shared<const relay_lib::crypto::SigningKey>(std::move(*loaded));
  std::optional<config::VantorelHostConfig> registration = start.config.vantorel;

  auto preparing = prepare_userspace_gateway(start, host, key);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Must come before the prepared service is moved into forwarding, since the reporter and the
  // runtime travel inside it.
  attach_host_reporter(*prepared, std::move(registration), *key, start.home_runtime);

  auto forwarding = run_forwarding(std::move(*prepared), start, std::move(attached), host);
  co_return co_await std::move(forwarding);
}

}  // namespace mesh_vpn::service::run
