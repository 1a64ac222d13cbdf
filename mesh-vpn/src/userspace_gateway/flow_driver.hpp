#pragma once
// The one driver of every device TCP flow that the gateway carries to a host connection, for
// the shared gateway's egress and each Home lease's forwarder alike, so that both hold the
// host side to the same bounds:
// - a flow takes one of its lease's places (a Home lease's: as many as its stack may hold; a
//   shared gateway device's: its fair share of the gateway's connections) and one descriptor
//   of the devices' share before it connects, waiting for a place while its lease holds all of
//   them and for a descriptor while other devices hold the share and its device is under its
//   fair share, each wait bounded (its end in vain resets the device's connection, said at
//   warn); a flow refused a shared place while its device connection is still opening (its SYN
//   answered, its ACK not come) asks again once the connection has opened, when its device's
//   own flows still opening give way to it, so that SYNs from the device's address (a flood's,
//   from spoofed ports) never keep the device's completed connections out;
// - the stack losing the device's connection (reset, timed out or replaced) ends the wait or
//   the connection attempt at once, or resets the host connection: a device's reset reaches
//   the home as a reset, never as an end of stream;
// - once one side has ended its half of the flow, the other side may go HOST_LINGER without
//   sending a byte before the flow ends (the device's connection reset; the host's closed,
//   or reset when it was the device that never ended), which is said at warn;
// - a device over its fair share of descriptors or shared places while another waits gives
//   one back, which ends the flow that held it, even while that flow still waits for its
//   descriptor;
// - a flow's place stays with the device's connection once the copy begins, until the stack's
//   socket ends (closed, or in TIME-WAIT), so that an orphan (the flow over, the stack still
//   sending the rest of its data or waiting for the device's FIN) counts toward its device's
//   places; a device over its fair share of shared places while another waits gives up its
//   oldest orphan (the stack resets it) before any of its flows, and at or under its share an
//   orphan whose device is alive and has the rest of its data to take gives way to no flow;
// - a copy that fails resets the device's connection (RFC 1122 section 4.2.2.13: data that
//   can no longer reach the other end is answered with a reset), so that a device whose home
//   side is gone does not hold its data, and its connection, in the stack.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "mesh_vpn/error.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/lease_flows.hpp"

namespace mesh_vpn::userspace_gateway::flow_driver {

inline constexpr std::size_t COPY_BUFFER_BYTES = 32'768;
// Once one side of a flow has ended its half (its FIN), the other side may go this long
// without sending a byte, counted from that end or its own last byte, before the flow ends:
// 60 s, as long as Linux keeps a connection whose application has closed it in FIN-WAIT-2
// (tcp_fin_timeout). A home server that never ends its side, or a device that never ends
// its own, holds the host's socket no longer than a kernel would, while an answer or an
// upload still streaming is never cut short.
inline constexpr platform::Duration HOST_LINGER = std::chrono::seconds(60);
// How long a flow waits for a descriptor: as long as a host connection attempt may take.
inline constexpr platform::Duration DESCRIPTOR_WAIT = std::chrono::seconds(15);
// How long a flow waits for its place, likewise: the stack has answered the device's SYN, so
// the device waits on a connection that seems open, and is reset when none comes.
inline constexpr platform::Duration PLACE_WAIT = std::chrono::seconds(15);

// What a flow holds on the host side while its host socket lives.
struct HostHold {
  LeasePlace place;
  host_descriptors::DescriptorPermit descriptor;

  // Completes once the place or the descriptor is asked back.
  platform::runtime::Task<void> recalled() const;
};

// Where a flow that did not end cleanly stopped.
enum class FlowStage : std::uint8_t {
  Hold,     // no place or descriptor (the device's connection is reset, or was lost)
  Connect,  // the host connection failed (reset) or the device's connection was lost
  Copy,     // the copy failed (reset), was stopped, or the device's connection was lost
};
struct FlowFailure {
  FlowStage stage;
  VpnError error;
};
using FlowResult = std::expected<void, FlowFailure>;

// Runs a flow's copy for as long as the flow may go on (the lease's authorization, its
// admission, the forwarding token); the copy is dropped, both connections closed, when the
// guard ends it first.
using CopyGuard =
    std::function<platform::runtime::Task<VpnResult<void>>(platform::runtime::Task<VpnResult<void>>)>;

// A place (unless the lease has none) and a descriptor for the flow of `stream`, or why not:
// the lease token, the loss of the device's connection, no place (refused, or none within
// PLACE_WAIT) or no descriptor (refused, none within DESCRIPTOR_WAIT, or the place asked back
// meanwhile).
platform::runtime::Task<std::expected<HostHold, VpnError>> hold_host_side(
    const netstack_brastack::tcp::TcpStream& stream, LeaseFlows& lease);

// The two-way copy: each direction's end of stream shuts down the other side's writing; once
// one side has ended, the other side's end within HOST_LINGER of the last byte moved. A
// failure (among them the device's reset), the linger's end or `stop` resets the device's
// connection, and the host's too, unless the linger ran out on a home silent after the
// device's end.
platform::runtime::Task<VpnResult<void>> copy_both(std::shared_ptr<netstack_brastack::tcp::TcpStream> device,
                                                   std::shared_ptr<platform::runtime::AsyncFd> host,
                                                   platform::runtime::Task<void> stop);
// A stop that never comes.
platform::runtime::Task<void> never_stops();

// One flow to its end: the hold, `connect` (bounded and logged by the caller), then the copy
// under `guard`, until the gate recalls the flow's descriptor. A failure before the copy
// resets the device's connection, unless the stack has lost it.
platform::runtime::Task<FlowResult> drive(
    netstack_brastack::tcp::TcpStream stream, std::shared_ptr<LeaseFlows> lease,
    platform::runtime::Task<VpnResult<platform::runtime::AsyncFd>> connect, CopyGuard guard);

}  // namespace mesh_vpn::userspace_gateway::flow_driver
