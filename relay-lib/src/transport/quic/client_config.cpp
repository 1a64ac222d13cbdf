// The relay QUIC client configuration: protocols, transport overrides and TLS.

#include "relay_lib/transport/quic/client_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/log.hpp"
#include "relay_lib/transport/quic/session_protocols.hpp"
#include "veltra_proto/config/relay_transport.hpp"
#include "veltra_proto/crypto/tls.hpp"

namespace relay_lib::transport::quic {

namespace client_config_detail {

// Builds the client's QUIC configuration in two stages: values from a QuicConfig are mapped to a
// transport config, which is then joined with TLS settings into a ClientConfig. make_client_config
// runs both stages on the built-in defaults, while other callers can hand
// client_config_with_transport a transport of their own. The crypto provider is installed before
// the TLS settings are filled in. A failure in the TLS stage ends the process, because these
// builders return plain values and have no way to report an error.
constexpr std::string_view LOG_TARGET = "relay_lib::transport::quic";
constexpr std::uint32_t DEFAULT_CONNECTION_RECEIVE_WINDOW = 16'777'216;
constexpr std::uint64_t DEFAULT_SEND_WINDOW = 8'388'608;

[[noreturn]] void fatal(std::string_view message, std::string_view detail) {
  VLOG_ERROR(LOG_TARGET, message, {"error", detail});
  std::abort();
}

}  // namespace client_config_detail

std::vector<std::vector<std::uint8_t>> relay_alpn_protocols() {
  std::vector<std::vector<std::uint8_t>> protocols;
  protocols.reserve(RELAY_ALPN_OFFER.size());
  // Keeps the order of the offer, which ALPN reads as preference, and copies the bytes without a
  // length prefix: a name "h3" would become {0x68, 0x33}.
  for (std::string_view name : RELAY_ALPN_OFFER) protocols.emplace_back(name.begin(), name.end());
  return protocols;
}

// The two connection-wide windows come from the arguments and the matching fields of quic are not
// read, so a caller with its own config must pass them along. An idle timeout of 4,294,967,296 ms
// becomes 4,294,967,295.
veltra_proto::TransportConfig transport_config(const config::QuicConfig& quic, std::uint32_t connection_receive_window,
                                               std::uint64_t send_window) {
  // Validation keeps the idle timeout within 32 bits; saturate should an unvalidated one come.
  const std::uint64_t idle_ms = std::min<std::uint64_t>(quic.idle_timeout_ms, std::numeric_limits<std::uint32_t>::max());
  veltra_proto::RelayTransportSettings settings;
  settings.idle_timeout_ms = idle_ms;
  settings.keep_alive_interval = std::chrono::milliseconds(quic.keep_alive_interval_ms);
  settings.max_bidi_streams = quic.max_concurrent_bidi_streams;
  settings.max_uni_streams = quic.max_concurrent_uni_streams;
  settings.max_block_size = quic.max_block_size;
  settings.stream_receive_window = quic.flow_control.stream_receive_window_bytes;
  settings.receive_window = connection_receive_window;
  settings.send_window = send_window;
  settings.initial_window = quic.initial_window;
  return veltra_proto::relay_transport_config(settings);
}

veltra_proto::ClientConfig client_config_with_transport(veltra_proto::TransportConfig transport) {
  init_crypto();
  veltra_proto::crypto::TlsClientSettings tls;
  tls.verifier = SkipServerVerification(default_crypto_provider());
  tls.alpn_protocols.assign(RELAY_ALPN_OFFER.begin(), RELAY_ALPN_OFFER.end());
  auto tls_config = veltra_proto::crypto::TlsClientConfig::build(std::move(tls));
  if (!tls_config) client_config_detail::fatal("Failed to create QuicClientConfig", tls_config.error());
  // The TLS config is moved out after the check above, since dereferencing a failed expected is
  // undefined.
  auto quic_tls = veltra_proto::crypto::QuicClientConfig::try_from(std::move(*tls_config));
  if (!quic_tls) client_config_detail::fatal("Failed to create QuicClientConfig", "no TLS 1.3 initial cipher suite");
  veltra_proto::ClientConfig config(std::move(*quic_tls));
  config.transport_config(std::make_shared<const veltra_proto::TransportConfig>(std::move(transport)));
  return config;
}

// The values depend on each other: the idle timeout spans twelve keep-alive intervals (60,000 /
// 5,000), and two streams with full 8,388,608-byte windows use up the 16,777,216-byte connection
// window.
config::QuicConfig default_relay_quic_config() {
  config::QuicConfig quic;
  quic.bind_addr.clear();
  quic.bind_addr_v6.reset();
  quic.idle_timeout_ms = 60'000;
  quic.keep_alive_interval_ms = 5'000;
  quic.hole_punching = false;
  quic.ipv6 = false;
  quic.initial_window = 12'000;
  quic.send_window = 8'388'608;
  quic.flow_control = {.baseline_connection_receive_window_bytes = 2'202'009,
                       .stream_receive_window_bytes = 8'388'608,
                       .connection_receive_window_bytes = 16'777'216,
                       .incremental_transport_credit_budget_bytes = std::nullopt};
  quic.max_connections = 4'096;
  quic.max_concurrent_uni_streams = 1'024;
  quic.max_concurrent_bidi_streams = 16;
  quic.max_block_size = 1'048'576;
  quic.recv_buffer_reserve = 512;
  quic.session_cache_capacity = 2'048;
  quic.max_concurrent_connections = 65'535;
  quic.gossip_seen_capacity = 10'000;
  quic.gossip_seen_ttl_secs = 1'800;
  quic.stream_read_timeout_secs = 30;
  return quic;
}

veltra_proto::ClientConfig make_client_config() {
  // Both constants equal the corresponding windows in the default config. Change them together, or
  // this client will differ from one built from that config's own fields.
  return client_config_with_transport(transport_config(default_relay_quic_config(),
                                                       client_config_detail::DEFAULT_CONNECTION_RECEIVE_WINDOW,
                                                       client_config_detail::DEFAULT_SEND_WINDOW));
}

}  // namespace relay_lib::transport::quic
