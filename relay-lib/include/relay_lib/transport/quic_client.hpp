#pragma once
// The host's QUIC client towards one relay: the UDP endpoint it dials from, the relay client
// configuration, and the current connection with what sends on it. It offers the stream
// operations the rest of the system uses on a relay connection: opening and accepting
// streams, a timed one-way send, a timed request with a whole-stream answer, and closing.
//
//   auto client = QuicClient::new_with_quic_config(network.quic);
//   auto won = co_await client->dial(addresses);          // first handshake that succeeds
//   client->install(std::move(*won));                     // its endpoint and connection
//   co_await client->send_message(bytes);                  // one uni stream, within 5 s
//
// set_connection (and install) need exclusive access; every other operation takes shared
// access. The asynchronous operations take what they need of the client when they are
// called, so a connection installed meanwhile does not change a send already under way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/api/envelope_sender.hpp"
#include "relay_lib/config/network_config.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "relay_lib/transport/batched_uni_sender.hpp"
#include "relay_lib/transport/batched_uni_sender/direct.hpp"
#include "relay_lib/transport/completion_observer.hpp"
#include "relay_lib/transport/emission_gate.hpp"
#include "relay_lib/transport/quic_client/error.hpp"
#include "veltra/connection.hpp"
#include "veltra/endpoint.hpp"
#include "veltra_proto/config/client_config.hpp"

namespace relay_lib::transport::quic_client {

using veltra_proto::SocketAddress;

// The largest answer send_message_with_response reads: the wire payload limit.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 1'049'088;
// Every one-way send opens, writes and finishes its stream within this.
inline constexpr platform::Duration SEND_MESSAGE_TIMEOUT = std::chrono::seconds(5);

// One successful connection attempt: the endpoint it was dialled from, the connection and
// the relay's address.
struct ConnectionAttempt {
  veltra::Endpoint endpoint;
  veltra::Connection connection;
  SocketAddress remote;
};
using AttemptResult = std::expected<ConnectionAttempt, QuicClientError>;

// Starts one attempt in the caller's set: connect with the TLS server name "relay" and
// wait for the QUIC and TLS handshakes. Clearing or dropping the set abandons it.
void spawn_connection_attempt(platform::runtime::JoinSet<AttemptResult>& attempts, veltra::Endpoint endpoint,
                              SocketAddress remote);

class QuicClient final : public api::EnvelopeSender {
 public:
  // Validates the configuration (its message is the error) and builds the client from the
  // relay transport settings of the configuration (windows, streams, congestion control).
  static std::expected<QuicClient, QuicClientError> new_with_quic_config(
      const config::QuicConfig& quic, metrics::RelayMetrics& metrics = *metrics::METRICS);
  // Binds 0.0.0.0:0, or a dual-stack [::]:0 when IPv4 fails (that failure is the error).
  static std::expected<QuicClient, QuicClientError> new_with_client_config(
      veltra_proto::ClientConfig client_config, metrics::RelayMetrics& metrics = *metrics::METRICS);

  QuicClient(QuicClient&&) noexcept = default;
  QuicClient& operator=(QuicClient&&) = delete;
  ~QuicClient() override;

  const veltra::Endpoint& endpoint() const { return *endpoint_; }
  const veltra_proto::ClientConfig& client_config() const { return client_config_; }
  // The endpoint to dial `remote` from: the client's own when the families match, else a
  // new one of the remote's family with the same client configuration.
  std::expected<veltra::Endpoint, QuicClientError> endpoint_for(const SocketAddress& remote) const;

  // Dials every address at once (an address whose endpoint cannot be made is skipped) and
  // yields the first attempt that succeeds, the others abandoned; else the last error, or
  // "Could not connect to any address" when there was none.
  platform::runtime::Task<AttemptResult> dial(std::span<const SocketAddress> addresses) const;
  // The winner of a dial becomes the client's endpoint and connection.
  void install(ConnectionAttempt attempt);

  // A fresh generation on a new connection: a new completion observer and, when the
  // connection negotiated stream batches, a new batched sender; the previous ones are
  // released, and so is the previous connection (not closed: it closes itself once nobody
  // holds it).
  void set_connection(veltra::Connection connection);
  bool is_connected() const;
  std::optional<veltra::ConnectionError> close_reason() const;
  const std::optional<veltra::Connection>& connection() const { return connection_; }
  const std::shared_ptr<completion_observer::CompletionObserver>& completion_observer() const {
    return completion_observer_;
  }
  const std::optional<batched_uni_sender::BatchedUniSender>& sender() const { return sender_; }
  // Logs the connection's transport figures once and closes it with code 0, "closed".
  void close();

  platform::runtime::Task<std::expected<veltra::SendStream, QuicClientError>> open_uni() const;
  platform::runtime::Task<std::expected<std::pair<veltra::SendStream, veltra::RecvStream>, QuicClientError>> open_bi()
      const;
  platform::runtime::Task<std::expected<veltra::RecvStream, QuicClientError>> accept_uni() const;
  platform::runtime::Task<std::expected<std::pair<veltra::SendStream, veltra::RecvStream>, QuicClientError>>
  accept_bi() const;

  // One-way within 5 s: through the batched sender when the connection has one, else on a
  // unidirectional stream of its own, written whole, finished and offered to the observer.
  // Either way a message of 0 bytes or above 1,049,088 bytes is refused (kind Send) with
  // the batched sender's texts, before a stream is opened.
  platform::runtime::Task<std::expected<void, QuicClientError>> send_message(std::vector<std::uint8_t> message) const;
  // send_message for the circuits: the same send, its failure as the error's text.
  platform::runtime::Task<std::expected<void, api::EnvelopeError>> send_envelope(
      std::vector<std::uint8_t> envelope) const override;
  // A bidirectional stream: the request, then the whole answer (1 to 1,049,088 bytes),
  // all within the timeout.
  platform::runtime::Task<std::expected<std::vector<std::uint8_t>, QuicClientError>> send_message_with_response(
      std::vector<std::uint8_t> request, platform::Duration timeout) const;

  // A live packet paid for with the caller's reservation, on a stream of its own, measured in
  // `scope`. Without a connection: "Not connected" as a pre-emission failure (the packet
  // may be prepared and sent again).
  platform::runtime::Task<batched_uni_sender::direct::SendResult> send_serialized_pre_reserved(
      api::SerializedEnvelope envelope, batched_uni_sender::direct::SignedDeadline deadline,
      emission_gate::EmissionReservation reservation, batched_uni_sender::direct::PreWriteCheck check,
      metrics::SendPhaseScope scope = metrics::SendPhaseScope::ReservedLiveSession) const;

 private:
  QuicClient(veltra::Endpoint endpoint, veltra_proto::ClientConfig client_config, metrics::RelayMetrics& metrics);

  std::optional<veltra::Endpoint> endpoint_;  // always set; optional only to be replaceable
  veltra_proto::ClientConfig client_config_;
  metrics::RelayMetrics* metrics_;
  std::shared_ptr<completion_observer::CompletionObserver> completion_observer_;
  std::optional<veltra::Connection> connection_;
  std::optional<batched_uni_sender::BatchedUniSender> sender_;
  std::optional<metrics::ConnectionGuard> connection_guard_;
};

}  // namespace relay_lib::transport::quic_client
