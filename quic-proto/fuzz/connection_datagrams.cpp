// Feeds arbitrary input to an established server connection: raw datagrams, 1-RTT packets
// whose payload is the input (so frame handling is reached), the same from another address,
// and the passing of time. Whatever arrives, the process must not abort and a connection may
// only end for a reason the protocol allows. Every input starts from a copy of one server
// connection brought to the established state once, by a handshake recorded once and
// replayed (handshake_snapshot.hpp) so that its session can be copied with it. Packets are
// sealed as that pair's client would seal them next, with the same numbers every input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/connection/connection_pair.hpp"
#include "handshake_snapshot.hpp"
#include "peer_caused_end.hpp"

using namespace veltra_proto;
using namespace veltra_proto::connection;

namespace connection_datagrams_fuzz {

// Runs the driver's calls after an event and checks how the connection may have ended.
void drive(Connection& server, Instant now) {
  std::vector<std::uint8_t> buffer;
  for (int i = 0; i < 20; ++i) {
    buffer.clear();
    if (!server.poll_transmit(now, 10, buffer)) break;
  }
  while (server.poll_endpoint_events()) {
  }
  while (auto event = server.poll_driver_event()) {
    if (event->kind == Event::Kind::ConnectionLost) fuzz_support::require_peer_caused_end(*event->error);
  }
}

// The recorded handshake and what every pair is built from.
struct Start {
  // 16 streams each way instead of 100: every connection sets up a record for each stream
  // its peer may open, which was a fifth of each input's time, and the limits are reached
  // by shorter inputs. One endpoint configuration, so every pair has the same reset key.
  connection::test::Endpoints base = [] {
    connection::test::Endpoints base;
    auto transport = std::make_shared<TransportConfig>();
    transport->max_concurrent_bidi_streams(VarInt::constant(16)).max_concurrent_uni_streams(VarInt::constant(16));
    base.client_transport = transport;
    base.server_transport = transport;
    base.seed = 1;
    return base;
  }();
  std::shared_ptr<fuzz_support::HandshakeSnapshot> snapshot;
  // Established on replayed sessions; every input runs on a copy.
  std::unique_ptr<connection::test::ConnectionPair> established;

  connection::test::Endpoints setup() const {
    connection::test::Endpoints setup = base;
    setup.client_crypto = snapshot->client_config();
    setup.server_crypto = snapshot->server_config();
    return setup;
  }
};

const Start& start() {
  static const Start start = [] {
    Start made;
    // Sessions start from a pair's own configurations; the first pair lends them.
    connection::test::ConnectionPair lender;
    made.snapshot = std::make_shared<fuzz_support::HandshakeSnapshot>(lender.client_crypto_, lender.server_crypto_);
    {
      connection::test::ConnectionPair recorded(made.setup());
      recorded.handshake();
      if (!recorded.server->state().is_established()) std::abort();
    }
    made.snapshot->close();
    made.established = std::make_unique<connection::test::ConnectionPair>(made.setup());
    made.established->handshake();
    if (!made.established->server->state().is_established()) std::abort();
    return made;
  }();
  return start;
}

// One input's server: a copy of the established one, and the client's next packet number.
struct Run {
  connection::test::ConnectionPair& established;
  std::unique_ptr<Connection> server;
  Instant now;
  std::uint64_t next_number;

  explicit Run(connection::test::ConnectionPair& pair)
      : established(pair),
        server(pair.server->copy()),
        now(pair.now),
        next_number(pair.client->space(SpaceId::Data).next_packet_number) {
    if (!server) std::abort();
  }

  // A 1-RTT packet of the client's with the given frames.
  std::vector<std::uint8_t> seal(std::vector<std::uint8_t> frames) {
    return established.seal(*established.client, SpaceId::Data, std::move(frames), 0, next_number++);
  }
  void deliver(std::vector<std::uint8_t> datagram, const SocketAddress& from) {
    if (datagram.empty()) return;
    if (auto event = connection::test::datagram_event(std::move(datagram), established.setup_.cid_len, now, from,
                                                      std::nullopt,
                                                      established.setup_.endpoint->grease_quic_bit())) {
      server->handle_event(ConnectionEvent{std::move(*event)});
    }
  }
};

}  // namespace connection_datagrams_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  connection_datagrams_fuzz::Run run(*connection_datagrams_fuzz::start().established);
  Connection& server = *run.server;
  const SocketAddress client = run.established.client_address;
  const SocketAddress elsewhere = connection::test::address(1, 6001);

  std::size_t at = 0;
  for (int records = 0; records < 32 && at + 3 <= size; ++records) {
    const std::uint8_t kind = data[at];
    const std::size_t len = std::min<std::size_t>((data[at + 1] << 8 | data[at + 2]) % 1500, size - at - 3);
    std::vector<std::uint8_t> bytes(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    switch (kind % 4) {
      case 0:
        run.deliver(std::move(bytes), client);
        break;
      case 1:
        if (!bytes.empty()) run.deliver(run.seal(std::move(bytes)), client);
        break;
      case 2:
        if (!bytes.empty()) run.deliver(run.seal(std::move(bytes)), elsewhere);
        break;
      default:
        run.now += std::chrono::milliseconds(len * 37);
        server.handle_timeout(run.now);
        break;
    }
    connection_datagrams_fuzz::drive(server, run.now);
  }
  return 0;
}
