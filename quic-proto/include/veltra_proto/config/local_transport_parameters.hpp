#pragma once
// The local transport parameters of a connection, from the transport and endpoint
// configurations and the endpoint's connection id generator. It lives with the configuration,
// above the transport-parameter codec that the TLS session carries.

#include <cstdint>
#include <functional>
#include <optional>

#include "veltra_proto/cid_generator/connection_id_generator.hpp"
#include "veltra_proto/config/endpoint_config.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/transport_parameters.hpp"

namespace veltra_proto {

// server carries what a server adds for this connection (absent on a client).
TransportParameters local_transport_parameters(const TransportConfig& transport, const EndpointConfig& endpoint,
                                               const ConnectionIdGenerator& cid_generator,
                                               const ConnectionId& initial_src_cid,
                                               std::optional<ServerTransportSettings> server,
                                               const std::function<std::uint64_t()>& next_u64);

}  // namespace veltra_proto
