#pragma once
// The receive task of one registered relay connection (receiver.hpp's run_receive_task with
// the engine as its host): reads, classifies and routes what the relay sends until the
// connection ends or the engine shuts down, then closes the connection, clears its
// bandwidth policy and detaches it from the engine (NetworkEngine::detach_relay_connection).
// The engine starts it through track_receiver_task once the connection is registered.
//
// What it gets: the engine weakly (upgrade per piece of work), the attach identity's relay
// client (its transport() is the connection), the connection's identity-view map (look up
// an identity's receive state with NetworkEngine::identity_receive_state), the keys it was
// registered under and the identities to detach with. It must end once the engine's
// shutdown signal turns true (NetworkEngine::subscribe_shutdown).

#include <memory>

#include "korvane_client_lib/network/engine.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::network::receiver {

platform::runtime::Task<void> relay_receive_task(std::weak_ptr<NetworkEngine> engine, ReceiveTaskContext context);

}  // namespace korvane_client_lib::network::receiver
