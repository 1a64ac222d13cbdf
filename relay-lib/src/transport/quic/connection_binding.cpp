// The exporter binding of a live connection.

#include "relay_lib/transport/quic/connection_binding.hpp"

namespace relay_lib::transport::channel_handshake {

// Passes the connection's negotiated protocol and a keying-material exporter to the overload that
// computes the binding. A missing protocol travels as an empty optional and a failed export as
// false. The protocol view borrows from handshake, which must outlive the call.
std::expected<ExporterBinding, ChannelHandshakeError> channel_exporter_binding(const veltra::Connection& connection) {
  const auto handshake = connection.handshake_data();
  std::optional<platform::ByteView> protocol;
  if (handshake && handshake->protocol) protocol = platform::ByteView(*handshake->protocol);
  return channel_exporter_binding(protocol, [&](platform::MutableByteView out, platform::ByteView label,
                                                platform::ByteView context) {
    return connection.export_keying_material(out, label, context).has_value();
  });
}

}  // namespace relay_lib::transport::channel_handshake
