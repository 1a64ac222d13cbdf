#pragma once
// The local half of a device's DNS-over-TCP connection: reads the device's framed queries,
// each under a budget reservation taken before its first byte is taken, admits them to the
// exchange, and writes the answers back in the order they come, each flushed before the
// next is taken. Every wait runs under the device's live Home authorization.

#include <chrono>
#include <cstddef>
#include <optional>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/stream.hpp"
#include "userspace_gateway/home_dns/tcp/completed_query.hpp"
#include "userspace_gateway/home_dns/tcp/connection.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io {

// How long a device may stay silent with nothing outstanding: twice as long in observation
// mode.
inline constexpr platform::Duration IDLE_TIMEOUT = std::chrono::seconds(5);
inline constexpr platform::Duration OBSERVED_IDLE_TIMEOUT = std::chrono::seconds(10);
// What one frame's reservation counts against the Home memory budget.
inline constexpr std::uint64_t QUERY_RESERVATION_BYTES = home_budget::DNS_STREAM_QUERY_RESERVATION_BYTES;
// How far the device's input is read ahead of the frame being read: a device that pipelines
// its queries has many taken in one read. Only a frame that holds its reservation reads
// ahead, so what is read ahead lies within that reservation's memory; between frames a read
// takes at most a length prefix, and none while the input is paused.
inline constexpr std::size_t DEVICE_READ_AHEAD_BYTES = 4'096;
static_assert(DEVICE_READ_AHEAD_BYTES < QUERY_RESERVATION_BYTES);

// What the device gets to see of a timed-out connection: ConnectionTimeout "Home DNS client".
inline constexpr const char* HOME_DNS_CLIENT = "Home DNS client";

// Ok once the device ended its input at a frame boundary and every admitted query was
// answered; otherwise the first error. `stream` is the device's connection, whose buffer
// grows to DEVICE_READ_AHEAD_BYTES; the caller closes it.
platform::runtime::Task<VpnResult<void>> drive_local(BufferedStream& stream,
                                                     std::optional<AdmittedSender> admitted_sender,
                                                     CompletedReceiver completed_receiver,
                                                     const ConnectionContext& context);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io
