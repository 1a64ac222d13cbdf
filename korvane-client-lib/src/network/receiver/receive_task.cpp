#include "korvane_client_lib/network/receiver/receive_task.hpp"

#include "platform/runtime/select.hpp"

namespace korvane_client_lib::network::receiver {

namespace rt = platform::runtime;

namespace receive_task_detail {

rt::Task<void> shutdown_requested(rt::watch::Receiver<bool> shutdown) {
  while (!shutdown.borrow()) {
    auto changed = co_await shutdown.changed();
    if (!changed) co_return;
  }
}

}  // namespace receive_task_detail

// Holds the connection until it ends or the engine shuts down, then detaches it.
rt::Task<void> relay_receive_task(std::weak_ptr<NetworkEngine> engine, ReceiveTaskContext context) {
  std::optional<veltra::Connection> connection = context.client.transport()->connection();
  auto strong = engine.lock();
  if (!strong) co_return;
  rt::watch::Receiver<bool> shutdown = strong->subscribe_shutdown();
  strong.reset();  // held weakly between events
  if (connection) {
    auto closed = connection->closed();
    auto stopping = receive_task_detail::shutdown_requested(std::move(shutdown));
    co_await rt::select(std::move(closed), std::move(stopping));
  }
  context.client.transport()->close();
  context.client.clear_bandwidth_policy_on_disconnect();
  const auto reason = connection ? connection->close_reason() : std::nullopt;
  const bool locally_closed =
      reason && reason->kind() == veltra_proto::connection::ConnectionError::Kind::LocallyClosed;
  if (strong = engine.lock(); strong) {
    strong->detach_relay_connection(context.aliases, context.identities, *context.views, locally_closed);
  }
}

}  // namespace korvane_client_lib::network::receiver
