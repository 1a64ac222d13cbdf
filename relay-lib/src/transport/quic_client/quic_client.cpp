// The relay QUIC client: endpoints, connection generations, streams and closing.

#include "relay_lib/transport/quic_client.hpp"

#include <string>

#include "platform/log.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/transport/quic/client_config.hpp"
#include "transport/quic_client/client_socket.hpp"

namespace relay_lib::transport::quic_client {

namespace quic_client_detail {

// Creates client endpoints, races connection attempts and runs stream traffic over the connection
// that is installed. dial yields the first attempt to succeed without changing the client; install
// then adopts that attempt's endpoint and connection. set_connection gives each connection its own
// completion observer, batched sender and metrics guard. Task-returning operations take copies of
// the handles they need, so one started before a reconnect stays with the earlier connection.
// Messages use the batched sender if there is one, otherwise a stream opened directly.
constexpr std::string_view LOG_TARGET = "relay_lib::transport::quic_client";

using platform::runtime::Task;

QuicClientError connection_error(const veltra::ConnectionError& error) {
  return {QuicClientErrorKind::Connection, veltra_proto::connection::to_string(error)};
}

QuicClientError not_connected() { return {QuicClientErrorKind::NotConnected, std::string(NOT_CONNECTED_TEXT)}; }

// Failure can come at once from connect or later from the handshake, and both are reported as
// Connect. The endpoint travels back with its connection so that install can adopt the two as a
// pair.
Task<AttemptResult> attempt(veltra::Endpoint endpoint, SocketAddress remote) {
  auto connecting = endpoint.connect(remote, quic::RELAY_SERVER_NAME);
  if (!connecting) co_return std::unexpected(QuicClientError{QuicClientErrorKind::Connect,
                                                             veltra_proto::to_string(connecting.error())});
  auto connection = co_await std::move(*connecting);
  if (!connection) {
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::Connect,
                                              veltra_proto::connection::to_string(connection.error())});
  }
  co_return ConnectionAttempt{std::move(endpoint), std::move(*connection), remote};
}

// The incoming last_error carries a failure from endpoint creation, so the caller still gets a
// reason when no target could be tried. If two of three targets fail and the third connects, the
// third is returned and the errors are dropped.
Task<AttemptResult> first_success(std::vector<std::pair<veltra::Endpoint, SocketAddress>> targets,
                                  std::optional<QuicClientError> last_error) {
  platform::runtime::JoinSet<AttemptResult> attempts;
  for (auto& [endpoint, remote] : targets) spawn_connection_attempt(attempts, std::move(endpoint), remote);
  // The endpoints were moved out above, but the vector keeps its size, so this counts the spawned
  // attempts.
  for (std::size_t left = targets.size(); left > 0; --left) {
    auto outcome = co_await attempts.join_next();
    if (!outcome) break;
    if (!*outcome) continue;  // an attempt cancelled or failed unexpectedly
    if (**outcome) co_return std::move(**outcome);  // the rest are aborted with the set
    // Later failures replace earlier ones, so the reported error is the last to finish, not the
    // last in address order.
    last_error = (**outcome).error();
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  // Reached with no targets and no earlier error, or when the attempts ended without giving a
  // QuicClientError.
  co_return std::unexpected(QuicClientError{QuicClientErrorKind::Connect, "Could not connect to any address"});
}

// The connection is taken by value so that it lives in the coroutine frame across the await. The
// member call therefore does not depend on the client, which may reconnect or be destroyed
// meanwhile.
template <class T>
Task<std::expected<T, QuicClientError>> with_connection_error(
    std::optional<veltra::Connection> connection,
    Task<std::expected<T, veltra::ConnectionError>> (veltra::Connection::*operation)() const) {
  if (!connection) co_return std::unexpected(not_connected());
  auto result = co_await ((*connection).*operation)();
  if (!result) co_return std::unexpected(connection_error(result.error()));
  co_return std::move(*result);
}

// Sends one message on its own unidirectional stream, timing the open and write phases separately.
// Success means the stream was finished locally; acknowledgement by the relay is not awaited here.
// The metrics object is held by reference and must outlive the task.
Task<std::expected<void, QuicClientError>> send_uni(std::optional<veltra::Connection> connection,
                                                    std::shared_ptr<completion_observer::CompletionObserver> observer,
                                                    metrics::RelayMetrics& metrics,
                                                    std::vector<std::uint8_t> message) {
  using metrics::SendPhase;
  using metrics::SendPhaseScope;
  // The relay reads at most the wire payload limit and drops the rest, and an empty stream
  // carries nothing: refuse both as the batched path does rather than report a success.
  if (auto valid = batched_uni_sender::direct::validate_payload(platform::ByteView(message)); !valid) {
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::Send, to_string(valid.error())});
  }
  // Started after validation, so a refused payload does not count as an attempt to open a stream.
  metrics::SendPhaseGuard opening = metrics.start_send_phase(SendPhaseScope::UnmanagedDirectTransport, SendPhase::QuicOpen);
  if (!connection) {
    // The flag passed to complete is true for failure, here and in the calls below.
    opening.complete(true);
    co_return std::unexpected(not_connected());
  }
  auto stream = co_await connection->open_uni();
  opening.complete(!stream.has_value());
  if (!stream) co_return std::unexpected(connection_error(stream.error()));

  metrics::SendPhaseGuard writing = metrics.start_send_phase(SendPhaseScope::UnmanagedDirectTransport, SendPhase::QuicWrite);
  auto written = co_await stream->write_all(platform::ByteView(message));
  if (!written) {
    writing.complete(true);
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::Write, veltra::to_string(written.error())});
  }
  // Finishing marks the end of the message for the reader. It belongs to the write phase, so an
  // error here marks that phase as failed too.
  if (auto finished = stream->finish(); !finished) {
    writing.complete(true);
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::Finish, "closed stream"});
  }
  writing.complete(false);
  // Taken straight after finish, so the metrics work below does not shift the time given to the
  // observer.
  const platform::Instant finished_at = platform::runtime::now();
  metrics.record_bytes_sent(message.size());
  // The stream is moved to the observer together with its size and finish time, so it must not be
  // used after this call.
  observer->offer(*connection, std::move(*stream), message.size(), finished_at, false);
  co_return std::expected<void, QuicClientError>();
}

Task<std::expected<void, QuicClientError>> send_batched(batched_uni_sender::BatchedUniSender sender,
                                                        std::vector<std::uint8_t> message) {
  // The sender gets a view of the message, whose bytes stay alive in this frame until the await
  // completes.
  auto sent = co_await sender.send_borrowed(platform::ByteView(message), std::nullopt);
  if (!sent) co_return std::unexpected(QuicClientError{QuicClientErrorKind::Send, to_string(sent.error())});
  co_return std::expected<void, QuicClientError>();
}

// Runs one exchange on a fresh bidirectional stream: write, finish, then read the answer to its
// end. The stream carries a single request, so no message framing is added here.
Task<std::expected<std::vector<std::uint8_t>, QuicClientError>> request(std::optional<veltra::Connection> connection,
                                                                        metrics::RelayMetrics& metrics,
                                                                        std::vector<std::uint8_t> bytes) {
  if (!connection) co_return std::unexpected(not_connected());
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected(connection_error(stream.error()));
  // These names refer into stream, which must stay in scope until the answer has been read.
  auto& [send, receive] = *stream;
  if (auto written = co_await send.write_all(platform::ByteView(bytes)); !written) {
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::Write, veltra::to_string(written.error())});
  }
  // Counted once the write has succeeded, so the bytes remain counted even if finish fails.
  // send_uni counts after finish instead.
  metrics.record_bytes_sent(bytes.size());
  // Must come before the read: a relay that reads the request to its end would otherwise keep
  // waiting, and so would this side.
  if (auto finished = send.finish(); !finished) {
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::Finish, "closed stream"});
  }
  // The limit bounds how much memory one answer can take.
  auto answer = co_await std::move(receive).read_to_end(MAX_RESPONSE_BYTES);
  if (!answer) co_return std::unexpected(QuicClientError{QuicClientErrorKind::Read, veltra::to_string(answer.error())});
  // A stream closed without data is an error, so a successful result holds at least one byte.
  // Nothing is added to the received count in this case.
  if (answer->empty()) {
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::EmptyResponse, std::string(EMPTY_RESPONSE_TEXT)});
  }
  metrics.record_bytes_received(answer->size());
  co_return answer->to_vector();
}

// The deadline covers the whole send, including the wait for a stream to open. The outer expected
// tells of the timeout and the inner one of the send itself. After a timeout some bytes may
// already have left, so a retry can duplicate the message.
Task<std::expected<void, QuicClientError>> within_send_deadline(Task<std::expected<void, QuicClientError>> send) {
  auto sent = co_await platform::runtime::timeout(SEND_MESSAGE_TIMEOUT, std::move(send));
  if (!sent) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(SEND_MESSAGE_TIMEOUT).count();
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::SendTimedOut,
                                              "send_message (uni) timed out after " + std::to_string(seconds) + "s"});
  }
  co_return std::move(*sent);
}

Task<std::expected<std::vector<std::uint8_t>, QuicClientError>> request_within_deadline(
    std::optional<veltra::Connection> connection, metrics::RelayMetrics& metrics, std::vector<std::uint8_t> bytes,
    platform::Duration limit) {
  auto answer = co_await platform::runtime::timeout(limit, request(std::move(connection), metrics, std::move(bytes)));
  if (!answer) {
    // The cast drops fractions: a limit of 2,500 ms is reported as "2s" and one of 999 ms as "0s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return std::unexpected(QuicClientError{QuicClientErrorKind::ResponseTimedOut,
                                              "application response timed out after " + std::to_string(seconds) + "s"});
  }
  co_return std::move(*answer);
}

// Keeps the message text but folds the error kinds into Kind::Send, so callers can tell a timeout
// from a missing connection by the text alone.
Task<std::expected<void, api::EnvelopeError>> as_envelope_send(
    Task<std::expected<void, QuicClientError>> sending) {
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(api::EnvelopeError(api::EnvelopeError::Kind::Send, std::move(sent.error().message)));
  co_return std::expected<void, api::EnvelopeError>{};
}

Task<batched_uni_sender::direct::SendResult> send_pre_reserved(
    std::optional<veltra::Connection> connection, std::shared_ptr<completion_observer::CompletionObserver> observer,
    api::SerializedEnvelope envelope, batched_uni_sender::direct::SignedDeadline deadline,
    emission_gate::EmissionReservation reservation, batched_uni_sender::direct::PreWriteCheck check,
    metrics::SendPhaseScope scope) {
  using batched_uni_sender::SendError;
  if (!connection) {
    // The reservation and the check are released unused.
    co_return std::unexpected(SendError::pre_emission(SendError::of(batched_uni_sender::SendErrorKind::NotConnected)));
  }
  // Awaited here instead of returning the inner task, because the connection, observer and
  // envelope are passed as references or views into this frame and must outlive the send.
  co_return co_await batched_uni_sender::direct::send_reserved_for_scope(
      scope, *connection, *observer, envelope.as_slice(), deadline, std::move(reservation), std::move(check));
}

}  // namespace quic_client_detail

// The set owns the attempt, so dropping the set aborts it if it is still running.
void spawn_connection_attempt(platform::runtime::JoinSet<AttemptResult>& attempts, veltra::Endpoint endpoint,
                              SocketAddress remote) {
  attempts.spawn(quic_client_detail::attempt(std::move(endpoint), remote));
}

// The metrics are kept as a pointer and must outlive the client and its tasks. No connection is
// set yet, so sends report NotConnected until install or set_connection runs.
QuicClient::QuicClient(veltra::Endpoint endpoint, veltra_proto::ClientConfig client_config,
                       metrics::RelayMetrics& metrics)
    : endpoint_(std::move(endpoint)),
      client_config_(std::move(client_config)),
      metrics_(&metrics),
      completion_observer_(std::make_shared<completion_observer::CompletionObserver>(metrics)) {}

QuicClient::~QuicClient() = default;

std::expected<QuicClient, QuicClientError> QuicClient::new_with_quic_config(const config::QuicConfig& quic,
                                                                            metrics::RelayMetrics& metrics) {
  // Checked first, so that values out of range are refused before they reach the transport
  // settings.
  if (auto valid = quic.validate(); !valid) {
    return std::unexpected(
        QuicClientError{QuicClientErrorKind::InvalidConfig, config::to_string(valid.error())});
  }
  // Both windows come from the caller's config here, not from the constants make_client_config
  // uses.
  auto transport = quic::transport_config(quic, quic.flow_control.connection_receive_window_bytes, quic.send_window);
  return new_with_client_config(quic::client_config_with_transport(std::move(transport)), metrics);
}

// Tries an IPv4 socket first and falls back to IPv6, for example on a host without IPv4. If both
// fail, the IPv6 error is returned and the IPv4 one appears in the debug log alone.
std::expected<QuicClient, QuicClientError> QuicClient::new_with_client_config(veltra_proto::ClientConfig client_config,
                                                                              metrics::RelayMetrics& metrics) {
  auto endpoint = client_socket::client_endpoint(client_socket::unspecified_address(true));
  if (!endpoint) {
    const std::string error = endpoint.error().message();
    VLOG_DEBUG(quic_client_detail::LOG_TARGET, "IPv4 QUIC client endpoint creation failed; trying IPv6",
               {"error", error});
    auto dual_stack = client_socket::client_endpoint(client_socket::unspecified_address(false));
    if (!dual_stack) {
      return std::unexpected(QuicClientError{QuicClientErrorKind::Endpoint, dual_stack.error().message()});
    }
    dual_stack->set_default_client_config(client_config);
    return QuicClient(std::move(*dual_stack), std::move(client_config), metrics);
  }
  // Needed before any dial, because attempt calls connect without a config. The client also keeps
  // the config for endpoints that endpoint_for creates later.
  endpoint->set_default_client_config(client_config);
  return QuicClient(std::move(*endpoint), std::move(client_config), metrics);
}

std::expected<veltra::Endpoint, QuicClientError> QuicClient::endpoint_for(const SocketAddress& remote) const {
  auto local = endpoint_->local_addr();
  // The current endpoint is reused when the families match, and also when its local address cannot
  // be read. An IPv6 endpoint with an IPv4 remote does not match, even if its socket is
  // dual-stack, and gets a new IPv4 endpoint below.
  if (!local || local->ip.is_v4() == remote.ip.is_v4()) return *endpoint_;
  auto other = client_socket::client_endpoint(client_socket::unspecified_address(remote.ip.is_v4()));
  if (!other) return std::unexpected(QuicClientError{QuicClientErrorKind::Endpoint, other.error().message()});
  other->set_default_client_config(client_config_);
  return std::move(*other);
}

// This is a plain function that returns a task, so the span is read before it returns and need not
// outlive the call. The attempts run side by side, and the address order gives no priority.
platform::runtime::Task<AttemptResult> QuicClient::dial(std::span<const SocketAddress> addresses) const {
  std::vector<std::pair<veltra::Endpoint, SocketAddress>> targets;
  std::optional<QuicClientError> last_error;
  for (const SocketAddress& remote : addresses) {
    auto endpoint = endpoint_for(remote);
    if (!endpoint) {
      // One address without a usable endpoint does not stop the others. The error is kept in case
      // no attempt succeeds.
      last_error = std::move(endpoint.error());
      continue;
    }
    targets.emplace_back(std::move(*endpoint), remote);
  }
  return quic_client_detail::first_success(std::move(targets), std::move(last_error));
}

// Later dials start from the adopted endpoint, so its address family decides when endpoint_for has
// to create another.
void QuicClient::install(ConnectionAttempt attempt) {
  endpoint_.reset();
  endpoint_.emplace(std::move(attempt.endpoint));
  set_connection(std::move(attempt.connection));
}

// The order matters: the observer is replaced first because the new sender shares it, and the
// sender is built before the connection is moved into its member.
void QuicClient::set_connection(veltra::Connection connection) {
  completion_observer_ = std::make_shared<completion_observer::CompletionObserver>(*metrics_);
  // Cleared first, so that if no new sender can be made the old one is not left bound to the
  // previous connection. send_message then falls back to send_uni.
  sender_.reset();
  if (auto sender = batched_uni_sender::BatchedUniSender::with_observer(connection, completion_observer_)) {
    sender_.emplace(std::move(*sender));
  }
  connection_.reset();
  connection_.emplace(std::move(connection));
  // The new guard counts the connection as established and active; the old one, released
  // after it, takes its own off the active count.
  std::optional<metrics::ConnectionGuard> previous = std::move(connection_guard_);
  // A moved-from std::optional still holds a value, so emplace first destroys the moved-from
  // guard, which must not count itself off. On a reconnect the active count goes from 1 to 2 and
  // back to 1.
  connection_guard_.emplace(metrics_->connection_guard());
}

// The handle stays in place after a close, so its presence alone does not mean the connection is
// live.
bool QuicClient::is_connected() const { return connection_ && !connection_->close_reason(); }

// An empty result means either an open connection or none at all; is_connected tells the two
// apart.
std::optional<veltra::ConnectionError> QuicClient::close_reason() const {
  if (!connection_) return std::nullopt;
  return connection_->close_reason();
}

void QuicClient::close() {
  if (!connection_) return;
  // The statistics are logged while the connection is still open, so a repeated close does not log
  // them again.
  if (!connection_->close_reason()) {
    const auto stats = connection_->stats();
    const std::string remote = veltra_proto::to_string(connection_->remote_address());
    const auto rtt_micros = std::chrono::duration_cast<std::chrono::microseconds>(stats.path.rtt).count();
    VLOG_INFO(quic_client_detail::LOG_TARGET, "QUIC transport closing", {"stable_connection_id", connection_->stable_id()},
              {"remote_address", remote}, {"round_trip_micros", rtt_micros},
              {"congestion_window_bytes", stats.path.cwnd}, {"congestion_events", stats.path.congestion_events},
              {"sent_packets", stats.path.sent_packets}, {"lost_packets", stats.path.lost_packets},
              {"sent_bytes", stats.udp_sent.bytes}, {"received_bytes", stats.udp_received.bytes});
  }
  static constexpr std::string_view REASON = "closed";
  // The default VarInt gives error code 0. The handle is kept, so close_reason can still be asked
  // afterwards.
  connection_->close(veltra::VarInt(), platform::as_bytes(REASON));
}

// No deadline applies to this or the other three stream methods below, unlike send_message. A
// caller that cannot wait without limit must add its own timeout.
platform::runtime::Task<std::expected<veltra::SendStream, QuicClientError>> QuicClient::open_uni() const {
  return quic_client_detail::with_connection_error<veltra::SendStream>(connection_, &veltra::Connection::open_uni);
}

platform::runtime::Task<std::expected<std::pair<veltra::SendStream, veltra::RecvStream>, QuicClientError>>
QuicClient::open_bi() const {
  return quic_client_detail::with_connection_error<std::pair<veltra::SendStream, veltra::RecvStream>>(
      connection_, &veltra::Connection::open_bi);
}

// Waits for the peer to open a stream, so it can stay pending as long as the connection is idle
// but alive.
platform::runtime::Task<std::expected<veltra::RecvStream, QuicClientError>> QuicClient::accept_uni() const {
  return quic_client_detail::with_connection_error<veltra::RecvStream>(connection_, &veltra::Connection::accept_uni);
}

platform::runtime::Task<std::expected<std::pair<veltra::SendStream, veltra::RecvStream>, QuicClientError>>
QuicClient::accept_bi() const {
  return quic_client_detail::with_connection_error<std::pair<veltra::SendStream, veltra::RecvStream>>(
      connection_, &veltra::Connection::accept_bi);
}

// The path is chosen when the method is called, not when the task runs, so a sender installed in
// between is not used. Both paths share the same deadline.
platform::runtime::Task<std::expected<void, QuicClientError>> QuicClient::send_message(
    std::vector<std::uint8_t> message) const {
  if (sender_) return quic_client_detail::within_send_deadline(quic_client_detail::send_batched(*sender_, std::move(message)));
  return quic_client_detail::within_send_deadline(
      quic_client_detail::send_uni(connection_, completion_observer_, *metrics_, std::move(message)));
}

// Inherits the choice of path and the deadline from send_message.
platform::runtime::Task<std::expected<void, api::EnvelopeError>> QuicClient::send_envelope(
    std::vector<std::uint8_t> envelope) const {
  return quic_client_detail::as_envelope_send(send_message(std::move(envelope)));
}

// Bypasses the batched sender and the general send timeout; the signed deadline goes down with the
// reservation and check instead.
platform::runtime::Task<batched_uni_sender::direct::SendResult> QuicClient::send_serialized_pre_reserved(
    api::SerializedEnvelope envelope, batched_uni_sender::direct::SignedDeadline deadline,
    emission_gate::EmissionReservation reservation, batched_uni_sender::direct::PreWriteCheck check,
    metrics::SendPhaseScope scope) const {
  return quic_client_detail::send_pre_reserved(connection_, completion_observer_, std::move(envelope), deadline,
                                               std::move(reservation), std::move(check), scope);
}

// The timeout covers opening the stream, writing and reading the answer together, so a slow write
// leaves less time for the response.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, QuicClientError>>
QuicClient::send_message_with_response(std::vector<std::uint8_t> request, platform::Duration timeout) const {
  return quic_client_detail::request_within_deadline(connection_, *metrics_, std::move(request), timeout);
}

}  // namespace relay_lib::transport::quic_client
