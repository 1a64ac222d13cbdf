// The host service as the controller runs it over the home link, on the relay the driver
// started, with the driver's device paired in its registry: the road's host, alone in its
// process so that its resident size is its own.

#include "main_road/road.hpp"
#include "parties.hpp"
#include "party_process.hpp"
#include "platform/log.hpp"
#include "platform/memory_trim.hpp"
#include "platform/runtime/runtime.hpp"

namespace soak {

int run_host_party(const HostPartyOptions& options) {
  namespace rt = platform::runtime;
  namespace road = mesh_vpn::service::main_road;
  (void)platform::log::init_from_env();
  // As the host program runs it.
  const platform::memory_trim::MemoryTrimmer trimmer;
  const auto resolver = platform::net::parse_ip(options.resolver);
  if (!resolver) {
    std::fprintf(stderr, "host party: no resolver address\n");
    return 2;
  }
  road::HomeLink link;
  road::HostRig host;
  host.device_identity = options.device;
  std::string fault = link.prepare(options.interface, *resolver, options.folder);
  if (fault.empty()) fault = host.prepare(options.folder, link, *resolver);
  if (!fault.empty()) {
    std::fprintf(stderr, "host party: %s\n", fault.c_str());
    return 1;
  }
  auto runtime = rt::Runtime::multi_thread({.thread_name = "host", .blocking_thread_name = "host-block"});
  rt::CancellationToken stop;
  std::optional<rt::JoinHandle<mesh_vpn::VpnResult<void>>> serving;
  const bool running = runtime.block_on([&]() -> rt::Task<bool> {
    serving.emplace(rt::spawn(host.serve({options.seed}, link, stop)));
    auto up = road::eventually(
        [&] { return host.rig.status->snapshot().state == mesh_vpn::telemetry::StatusCode::Running; });
    co_return co_await std::move(up);
  }());
  if (running) {
    tell_driver("host " + host.rig.host);
    serve_party_commands();
  } else {
    std::fprintf(stderr, "host party: the host service never ran\n");
  }
  runtime.block_on([&]() -> rt::Task<void> {
    stop.cancel();
    auto ending = rt::timeout(road::ROAD_LIMIT, std::move(*serving));
    co_await std::move(ending);
  }());
  return running ? 0 : 1;
}

}  // namespace soak
