// The test relay in a namespace of its own, joined to the driver's by a veth pair, as in the
// main road's benchmarks.

#include "main_road/road.hpp"
#include "parties.hpp"
#include "party_process.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_relay/test_relay.hpp"

namespace soak {

int run_relay_party() {
  namespace rt = platform::runtime;
  (void)platform::log::init_from_env();
  mesh_vpn::service::main_road::RelayNamespace relay_net;
  if (const std::string fault = relay_net.prepare(); !fault.empty()) {
    std::fprintf(stderr, "relay party: %s\n", fault.c_str());
    return 1;
  }
  auto runtime = rt::Runtime::multi_thread({.thread_name = "relay", .blocking_thread_name = "relay-block"});
  std::unique_ptr<test_relay::TestRelay> relay;
  const std::string started = runtime.block_on([&]() -> rt::Task<std::string> {
    test_relay::RelayConfig config(relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
    auto starting = test_relay::TestRelay::start(relay_net.relay_options(config));
    if (!starting) co_return starting.error();
    relay = std::move(*starting);
    co_return std::string();
  }());
  if (!started.empty()) {
    std::fprintf(stderr, "relay party: %s\n", started.c_str());
    return 1;
  }
  tell_driver("relay " + veltra_proto::to_string(relay->address()));
  serve_party_commands();
  runtime.block_on([&]() -> rt::Task<void> {
    relay.reset();
    co_return;
  }());
  return 0;
}

}  // namespace soak
