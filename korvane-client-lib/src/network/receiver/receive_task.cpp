/*
 * Adapts the engine to the receive loop: packs the context into the task's inputs, with no proof
 * lane and no counters of its own, and supplies the callback that detaches the connection at the
 * end.
 */
#include "network/receiver/receive_task.hpp"

#include "network/receiver/receiver.hpp"

namespace korvane_client_lib::network::receiver {

platform::runtime::Task<void> relay_receive_task(std::weak_ptr<NetworkEngine> engine, ReceiveTaskContext context) {
  auto views = context.views;
  ReceiveTaskInputs inputs{
      std::weak_ptr<ReceiveHost>(engine),
      ReceiveConnection{std::move(context.client), views, std::move(context.payload_cipher), nullptr},
      [aliases = std::move(context.aliases), identities = std::move(context.identities), views](
          ReceiveHost& host, bool locally_closed) {
        // The downcast holds because the host passed in above is this same NetworkEngine.
        static_cast<NetworkEngine&>(host).detach_relay_connection(aliases, identities, *views, locally_closed);
      },
      nullptr};
  auto receiving = run_receive_task(std::move(inputs));
  co_await std::move(receiving);
}

}  // namespace korvane_client_lib::network::receiver
