#pragma once
// A host stack and a device stack attached over loopback QUIC to one test relay, each
// knowing the other as attached there: the setup of every live-session test and benchmark
// that needs two members.
//
//   auto pair = co_await StackPair::start();                         // inside a runtime
//   if (!pair) fail(pair.error());
//   co_await (*pair)->device->send_live((*pair)->host->identity(), payload);

#include <expected>
#include <memory>
#include <string>

#include "client_stack/client_stack.hpp"
#include "platform/runtime/task.hpp"
#include "test_relay/test_relay.hpp"

namespace transfer_live {

struct StackPair {
  // Inside a runtime: the relay started and both stacks attached, or the first failure.
  static platform::runtime::Task<std::expected<std::unique_ptr<StackPair>, std::string>> start(
      test_relay::TestRelayOptions options = {});
  StackPair() = default;
  StackPair(const StackPair&) = delete;
  StackPair& operator=(const StackPair&) = delete;
  // Shuts both stacks down before the relay goes.
  ~StackPair();

  std::unique_ptr<test_relay::TestRelay> relay;
  std::shared_ptr<client_stack::ClientStack> host;
  std::shared_ptr<client_stack::ClientStack> device;
};

}  // namespace transfer_live
