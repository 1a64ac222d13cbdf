#pragma once
// The stack runner: one task that runs the packet input and the connection service side by
// side; whichever ends first ends the runner.

#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "netstack_brastack/device.hpp"
#include "netstack_brastack/io_error.hpp"
#include "netstack_brastack/tcp/runner_config.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace netstack_brastack::runner {

// The runner as the caller spawns it: success when the stack's packet pipe is dropped,
// otherwise the error that stopped it.
using BoxFuture = platform::runtime::Task<std::expected<void, IoError>>;

}  // namespace netstack_brastack::runner

namespace netstack_brastack::tcp {

// Builds the device, the interface (addresses 0.0.0.1/0 and ::1/0, both default routes,
// any_ip on, seeded from the system's secure source) and the accept queue; the runner and
// the listener it feeds.
std::expected<std::pair<runner::BoxFuture, TcpListener>, IoError> create_listener(
    platform::runtime::mpsc::Receiver<device::Packet> tcp_inbound, std::size_t tcp_queue_capacity,
    platform::runtime::mpsc::Sender<device::Packet> outbound_sender, std::size_t device_mtu,
    RunnerConfig config);

}  // namespace netstack_brastack::tcp
