#pragma once
// A client and a server endpoint on the simulator, joined by a link in each direction, with
// real TLS (an Ed25519 certificate, so every handshake has the same size) and helpers to
// run until a condition holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../crypto/test_certificate.hpp"
#include "quic_node.hpp"
#include "quic_sim/simulator.hpp"
#include "veltra_proto/crypto/tls.hpp"

namespace veltra_proto::sim {

using namespace std::chrono_literals;
using platform::Duration;

inline const SocketAddress CLIENT_ADDRESS{IpAddress::v4({192, 0, 2, 1}), 50'000};
inline const SocketAddress SERVER_ADDRESS{IpAddress::v4({192, 0, 2, 2}), 4433};
inline constexpr std::string_view ALPN = "relay/1";

inline const veltra_proto::test::TestCertificate& sim_certificate() {
  static const auto cert = veltra_proto::test::make_test_certificate("localhost", veltra_proto::test::TestKeyType::Ed25519);
  return cert;
}

// Some 7 KB: a server flight larger than three times the client's first datagram.
inline const veltra_proto::test::TestCertificate& large_sim_certificate() {
  static const auto cert =
      veltra_proto::test::make_test_certificate("localhost", veltra_proto::test::TestKeyType::Ed25519, 100);
  return cert;
}

inline ChaCha12Rng::Seed seed_bytes(std::uint64_t seed, std::uint8_t salt) {
  ChaCha12Rng::Seed out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  out[8] = salt;
  return out;
}

struct SimSetup {
  std::uint64_t seed = 1;
  quic_sim::LinkConfig to_server{.delay = 10ms};
  quic_sim::LinkConfig to_client{.delay = 10ms};
  std::shared_ptr<const TransportConfig> client_transport = std::make_shared<TransportConfig>();
  std::shared_ptr<const TransportConfig> server_transport = std::make_shared<TransportConfig>();
  std::vector<std::string> client_alpn = {std::string(ALPN)};
  std::vector<std::string> server_alpn = {std::string(ALPN)};
  const veltra_proto::test::TestCertificate* certificate = &sim_certificate();
  // Used instead of ones built from the fields above when given: the endpoints' settings
  // (fixed reset keys), and the TLS configurations sessions start from.
  std::shared_ptr<const EndpointConfig> client_endpoint{};
  std::shared_ptr<const EndpointConfig> server_endpoint{};
  std::shared_ptr<const crypto::ClientConfig> client_crypto{};
  std::shared_ptr<const crypto::ServerConfig> server_crypto{};
};

inline std::shared_ptr<const EndpointConfig> sim_endpoint_config() {
  return std::make_shared<const EndpointConfig>(EndpointConfig::make_default());
}

// The TLS configurations of the setup's ALPN lists and certificate.
inline std::shared_ptr<const crypto::ClientConfig> sim_client_crypto(const SimSetup& setup) {
  crypto::TlsClientSettings settings;
  settings.alpn_protocols = setup.client_alpn;
  settings.trust_anchors_pem = setup.certificate->certificate_pem;
  return *crypto::QuicClientConfig::try_from(*crypto::TlsClientConfig::build(std::move(settings)));
}

inline std::shared_ptr<const crypto::ServerConfig> sim_server_crypto(const SimSetup& setup) {
  crypto::TlsServerSettings settings;
  settings.alpn_protocols = setup.server_alpn;
  settings.certificate_chain_pem = setup.certificate->certificate_pem;
  settings.private_key_pem = platform::SecretString(setup.certificate->private_key_pem);
  return *crypto::QuicServerConfig::try_from(*crypto::TlsServerConfig::build(std::move(settings)));
}

inline ClientConfig sim_client_config(const SimSetup& setup) {
  ClientConfig config(setup.client_crypto ? setup.client_crypto : sim_client_crypto(setup));
  config.transport_config(setup.client_transport);
  return config;
}

inline std::shared_ptr<const ServerConfig> sim_server_config(const SimSetup& setup) {
  auto server = std::make_shared<ServerConfig>(setup.server_crypto ? setup.server_crypto : sim_server_crypto(setup));
  server->transport_config(setup.server_transport);
  return server;
}

class SimPair {
 public:
  explicit SimPair(SimSetup setup = {})
      : setup_(std::move(setup)),
        sim(setup_.seed),
        client(setup_.client_endpoint ? setup_.client_endpoint : sim_endpoint_config(), nullptr,
               seed_bytes(setup_.seed, 1)),
        server(setup_.server_endpoint ? setup_.server_endpoint : sim_endpoint_config(), sim_server_config(setup_),
               seed_bytes(setup_.seed, 2)),
        client_config(sim_client_config(setup_)) {
    client_id = sim.add_node(client, CLIENT_ADDRESS);
    server_id = sim.add_node(server, SERVER_ADDRESS);
    sim.add_link(client_id, server_id, setup_.to_server);
    sim.add_link(server_id, client_id, setup_.to_client);
  }

  // A pair in other's state: copies of its nodes (see QuicNode) on a copy of its simulator,
  // datagrams in flight included.
  SimPair(const SimPair& other)
      : setup_(other.setup_),
        sim(other.sim, node_order(other, client, server)),
        client(other.client),
        server(other.server),
        client_config(other.client_config),
        client_id(other.client_id),
        server_id(other.server_id) {}
  SimPair& operator=(const SimPair&) = delete;

  // Starts the client's connection (the simulator sends its first flight next step).
  ConnectionSlot& connect() {
    ConnectionSlot& slot = client.connect(sim.now(), client_config, SERVER_ADDRESS, "localhost");
    sim.wake(client_id);
    return slot;
  }

  Connection& client_conn() { return *client.only().connection; }
  Connection& server_conn() { return *server.only().connection; }
  bool has_server_conn() { return !server.connections().empty(); }

  // Runs until both sides report Connected (or the deadline passes).
  bool handshake(Duration limit = 5s) {
    connect();
    return sim.run_until(
        [&] {
          return client.only().saw(connection::Event::Kind::Connected) && has_server_conn() &&
                 server.only().saw(connection::Event::Kind::Connected);
        },
        sim.now() + limit);
  }

  bool run_until(const std::function<bool()>& done, Duration limit) { return sim.run_until(done, sim.now() + limit); }

  quic_sim::Link& link_to_server() { return sim.link(client_id, server_id); }
  quic_sim::Link& link_to_client() { return sim.link(server_id, client_id); }

 private:
  // This pair's nodes in the order other's simulator has other's nodes.
  static std::vector<quic_sim::Node*> node_order(const SimPair& other, QuicNode& client, QuicNode& server) {
    std::vector<quic_sim::Node*> nodes(2);
    nodes.at(other.client_id) = &client;
    nodes.at(other.server_id) = &server;
    return nodes;
  }

  SimSetup setup_;

 public:
  quic_sim::Simulator sim;
  QuicNode client;
  QuicNode server;
  ClientConfig client_config;
  quic_sim::NodeId client_id = 0;
  quic_sim::NodeId server_id = 0;
};

}  // namespace veltra_proto::sim
