#pragma once
// A QUIC connection on the async runtime. Every connection has a driver task of its own,
// started with it, that feeds the protocol machine with what its endpoint receives, arms
// its timer and sends its datagrams; the application uses the cloneable Connection handle
// and the stream halves from any task.
//
//   auto connection = co_await endpoint.connect(address, "relay.example");   // Connecting
//   if (!connection) ...;                                     // why the handshake failed
//   auto stream = co_await connection->open_uni();
//   co_await stream->write_all(bytes);
//
// Dropping the last handle closes the connection (code 0, empty reason). Waits are dropped
// like every wait of the runtime: a dropped open, accept or close wait leaves nothing behind.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/runtime/task.hpp"
#include "veltra/connection/connection_ref.hpp"
#include "veltra/connection/recv_stream.hpp"
#include "veltra/connection/send_stream.hpp"
#include "veltra_proto/connection/statistics.hpp"
#include "veltra_proto/connection/transmission_observation/transmission_observation.hpp"
#include "veltra_proto/connection/unsent_admission/unsent_admission.hpp"
#include "veltra_proto/crypto/session.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace veltra {

using veltra_proto::SocketAddress;

namespace connection {
// Lets the layer's own tests look at the shared state behind a handle.
struct ConnectionTestAccess;
}  // namespace connection

class Connection {
 public:
  explicit Connection(connection::ConnectionRef ref) : ref_(std::move(ref)) {}

  // A stream of our own, once the peer's stream limit allows one.
  platform::runtime::Task<std::expected<SendStream, ConnectionError>> open_uni() const;
  platform::runtime::Task<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi() const;
  // The next stream the peer opened. Streams that arrived before the connection ended are
  // still handed out.
  platform::runtime::Task<std::expected<RecvStream, ConnectionError>> accept_uni() const;
  platform::runtime::Task<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi() const;

  // Closes with an application error code and reason; every waiting task sees LocallyClosed.
  void close(VarInt error_code, platform::ByteView reason) const;
  std::optional<ConnectionError> close_reason() const;
  // Completes once the connection has ended, with why.
  platform::runtime::Task<ConnectionError> closed() const;

  veltra_proto::connection::ConnectionStatistics stats() const;
  SocketAddress remote_address() const;
  std::optional<veltra_proto::crypto::HandshakeData> handshake_data() const;
  std::expected<void, veltra_proto::crypto::ExportKeyingMaterialError> export_keying_material(
      platform::MutableByteView out, platform::ByteView label, platform::ByteView context) const;
  // Unique among live connections, fixed for this one's life.
  std::uint64_t stable_id() const;

  // Write admission by pacing budget (the relay transport's): its counters while it is on.
  std::optional<veltra_proto::connection::unsent_admission::UnsentAdmissionStats> unsent_admission_stats() const;
  std::optional<veltra_proto::connection::transmission_observation::TransmissionObservation>
  take_stream_transmission(std::uint64_t generation) const;
  std::expected<void, veltra_proto::connection::unsent_admission::PacingStreamAdmissionError>
  enable_pacing_stream_admission() const;

 private:
  friend struct connection::ConnectionTestAccess;
  connection::ConnectionRef ref_;
};

// A connection being established: await it for the Connection, or the error that ended
// the handshake. Dropping it unawaited closes the connection.
class Connecting {
 public:
  explicit Connecting(connection::ConnectionRef ref);
  Connecting(Connecting&&) noexcept = default;
  Connecting& operator=(Connecting&&) = delete;

  // The peer's handshake data (the protocol agreed, the server name) as soon as the
  // handshake has produced it, before it completes; the error if the connection ended first.
  // It does not keep the connection open.
  platform::runtime::Task<std::expected<veltra_proto::crypto::HandshakeData, ConnectionError>> handshake_data() const;

  auto operator co_await() && noexcept { return std::move(handshake_).operator co_await(); }
  auto operator co_await() & noexcept { return handshake_.operator co_await(); }

 private:
  std::shared_ptr<connection::ConnectionInner> inner_;
  platform::runtime::Task<std::expected<Connection, ConnectionError>> handshake_;
};

}  // namespace veltra
