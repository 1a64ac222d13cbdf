#pragma once
// A host stack S and a device stack D attached to one test relay over loopback QUIC, each
// knowing the other as attached there.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "client_stack/client_stack.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::live_sessions_testing {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using client_stack::ClientStack;

struct TwoStacks {
  // Inside a runtime; false (with a test failure) when the relay or an attach fails.
  rt::Task<bool> start(test_relay::TestRelayOptions options = {}) {
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return false;
    }
    relay = std::move(*started);
    host = ClientStack::create();
    device = ClientStack::create();
    for (ClientStack* stack : {host.get(), device.get()}) {
      auto attached = co_await stack->attach(relay->address());
      if (!attached) {
        ADD_FAILURE() << attached.error();
        co_return false;
      }
    }
    host->learn_peer(device->identity());
    device->learn_peer(host->identity());
    co_return true;
  }

  // The next payload the stack committed, within a generous bound.
  static rt::Task<std::optional<live_payload::LivePayload>> next_delivered(ClientStack& stack) {
    auto received = co_await rt::timeout(60s, stack.delivered().recv());
    if (!received || !*received) co_return std::nullopt;
    co_return std::move(**received);
  }

  std::unique_ptr<test_relay::TestRelay> relay;
  std::shared_ptr<ClientStack> host;
  std::shared_ptr<ClientStack> device;

  ~TwoStacks() {
    if (host) host->shutdown();
    if (device) device->shutdown();
  }
};

}  // namespace korvane_client_lib::live_sessions_testing
