#include "veltra_proto/config/local_transport_parameters.hpp"

namespace veltra_proto {

TransportParameters local_transport_parameters(const TransportConfig& transport, const EndpointConfig& endpoint,
                                               const ConnectionIdGenerator& cid_generator,
                                               const ConnectionId& initial_src_cid,
                                               std::optional<ServerTransportSettings> server,
                                               const std::function<std::uint64_t()>& next_u64) {
  return TransportParameters::new_local(
      LocalTransportSettings{
          .max_concurrent_bidi_streams = transport.max_concurrent_bidi_streams(),
          .max_concurrent_uni_streams = transport.max_concurrent_uni_streams(),
          .receive_window = transport.receive_window(),
          .stream_receive_window = transport.stream_receive_window(),
          .max_idle_timeout = transport.max_idle_timeout(),
          .max_udp_payload_size = endpoint.max_udp_payload_size(),
          .datagram_receive_limit = transport.datagram_receive_limit(),
          .grease_quic_bit = endpoint.grease_quic_bit(),
          .local_cid_len = cid_generator.cid_len(),
          .initial_source_connection_id = initial_src_cid,
          .server = std::move(server),
      },
      next_u64);
}

}  // namespace veltra_proto
