#pragma once
// The driver task of one endpoint.

#include <cstddef>
#include <memory>

#include "inner.hpp"

namespace veltra::endpoint {

// Runs until no handle is left and every connection has drained, or receiving fails; an
// I/O error ends it with ERROR "I/O error: ...". However it ends, the endpoint is marked
// stopping and every connection learns that its endpoint is gone.
// Serves up to `budget` of the connections' queued events, under the endpoint lock, and
// answers how many it served.
std::size_t serve_events(EndpointInner& inner, std::size_t budget);

// receive_buffer_size holds one message (with GRO, a whole coalesced one).
platform::runtime::Task<void> run_endpoint_driver(std::shared_ptr<EndpointInner> inner, std::size_t receive_buffer_size);

}  // namespace veltra::endpoint
