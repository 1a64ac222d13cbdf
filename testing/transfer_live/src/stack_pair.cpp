/*
 * Starts the relay first, since both stacks need its address, then attaches them one after the
 * other and makes them known to each other. A failed attach returns early, and the unfinished pair
 * cleans up after itself.
 */
#include "transfer_live/stack_pair.hpp"

namespace transfer_live {

namespace rt = platform::runtime;

rt::Task<std::expected<std::unique_ptr<StackPair>, std::string>> StackPair::start(test_relay::TestRelayOptions options) {
  auto relay = test_relay::TestRelay::start(std::move(options));
  if (!relay) co_return std::unexpected("test relay: " + relay.error());
  auto pair = std::make_unique<StackPair>();
  pair->relay = std::move(*relay);
  pair->host = client_stack::ClientStack::create();
  pair->device = client_stack::ClientStack::create();
  for (client_stack::ClientStack* stack : {pair->host.get(), pair->device.get()}) {
    auto attached = co_await stack->attach(pair->relay->address());
    if (!attached) co_return std::unexpected("attach: " + attached.error());
  }
  pair->host->learn_peer(pair->device->identity());
  pair->device->learn_peer(pair->host->identity());
  co_return std::move(pair);
}

StackPair::~StackPair() {
  // Null in a default-constructed pair. The relay member is destroyed only after this body has
  // run.
  if (host) host->shutdown();
  if (device) device->shutdown();
}

}  // namespace transfer_live
