#pragma once
// The driver task of one connection.

#include <memory>

#include "inner.hpp"

namespace veltra::connection {

// At most this many datagrams per driver poll, then the driver lets other tasks run.
inline constexpr std::size_t MAX_DATAGRAMS_PER_POLL = 20;
// At most this many datagrams per transmit (fewer when the socket takes fewer at once): a
// whole poll's datagrams leave in one segmentation-offload call. With 10, a busy poll made two
// system calls back to back, the largest share of the host's sends on the main road.
inline constexpr std::size_t MAX_TRANSMIT_DATAGRAMS = MAX_DATAGRAMS_PER_POLL;

// Runs the connection until it has drained, its endpoint went away or sending failed for
// good; an I/O error ends it with ERROR "I/O error: ...".
platform::runtime::Task<void> run_connection_driver(std::shared_ptr<ConnectionInner> inner,
                                                    std::unique_ptr<UdpPoller> poller);

}  // namespace veltra::connection
