#pragma once
// A relay QUIC client dialled to a test relay, and the channel handshake run over it with
// the test handshake client.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "platform/runtime/task.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/transport/quic/client_config.hpp"
#include "relay_lib/transport/quic/connection_binding.hpp"
#include "relay_lib/transport/quic_client.hpp"
#include "test_relay/handshake_client.hpp"
#include "test_relay/test_relay.hpp"

namespace relay_lib::transport::quic_client::testing {

using platform::runtime::Task;

inline std::expected<QuicClient, std::string> new_client(metrics::RelayMetrics& metrics = *metrics::METRICS) {
  auto client = QuicClient::new_with_client_config(quic::make_client_config(), metrics);
  if (!client) return std::unexpected(client.error().message);
  return std::move(*client);
}

// A client connected to the relay (its endpoint and connection installed).
inline Task<std::expected<QuicClient, std::string>> connected_client(
    const veltra_proto::SocketAddress& relay, metrics::RelayMetrics& metrics = *metrics::METRICS) {
  auto client = new_client(metrics);
  if (!client) co_return std::unexpected(client.error());
  const std::vector<veltra_proto::SocketAddress> addresses{relay};
  auto attempt = co_await client->dial(addresses);
  if (!attempt) co_return std::unexpected(attempt.error().message);
  client->install(std::move(*attempt));
  co_return std::move(*client);
}

// The handshake of `who` on the client's connection; the client's text on failure.
inline Task<std::expected<test_relay::HandshakeOutcome, std::string>> handshake(
    const QuicClient& client, const test_relay::HandshakeClient& who) {
  const auto binding = channel_handshake::channel_exporter_binding(*client.connection());
  if (!binding) co_return std::unexpected(channel_handshake::to_string(binding.error()));
  auto request = who.request(*binding);
  if (!request) co_return std::unexpected(request.error());
  auto answer = co_await client.send_message_with_response(request->bytes, std::chrono::seconds(5));
  if (!answer) co_return std::unexpected(answer.error().message);
  co_return who.check_answer(*answer, binding, request->challenge);
}

inline test_relay::HandshakeClient random_identity() {
  return test_relay::HandshakeClient(crypto::AsymCrypt::generate_key_pair_signing().first);
}

}  // namespace relay_lib::transport::quic_client::testing
