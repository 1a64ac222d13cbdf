// Feeds arbitrary input to an established server connection: raw datagrams, 1-RTT packets
// whose payload is the input (so frame handling is reached), the same from another address,
// and the passing of time. Whatever arrives, the process must not abort and a connection may
// only end for a reason the protocol allows. Every input starts from a copy of one server
// connection brought to the established state once, by a handshake recorded once and
// replayed (handshake_snapshot.hpp) so that its session can be copied with it. Packets are
// sealed as that pair's client would seal them next, with the same numbers every input.
// The input also drives the server's application: it opens streams or picks one (the
// peer's too) and writes, finishes, resets, stops and reads them, and turns on pacing write
// admission, so that sent data, its acknowledgement, loss, flow control and the admission
// accounting are reached. The application's calls may fail (that is normal and ignored),
// but the connection still may only end for a reason the protocol allows.
//
// The input is records of kind (1 byte), length (2 bytes) and that many bytes. kind % 8:
// 0 the bytes as a datagram from the client, 1 as a sealed 1-RTT payload from the client,
// 2 the same from another address, 3 time passes; 4-7 the application acts (see Run::act).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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
  for (int i = 0; i < 16 && server.poll_admission_writer(); ++i) {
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

  // The streams the application knows: those it opened and those it accepted.
  std::vector<StreamId> streams;

  // The stream selector picks a new bidirectional or unidirectional stream, a known stream,
  // or a bidirectional stream of the server's by its index (which may not be open).
  std::optional<StreamId> pick(std::uint8_t selector) {
    for (Dir dir : {Dir::Bi, Dir::Uni}) {
      while (auto accepted = server->streams().accept(dir)) remember(*accepted);
    }
    switch (selector % 4) {
      case 0:
      case 1: {
        const auto opened = server->streams().open(selector % 4 == 0 ? Dir::Bi : Dir::Uni);
        if (opened) remember(*opened);
        return opened;
      }
      case 2:
        if (streams.empty()) return std::nullopt;
        return streams[(selector >> 2) % streams.size()];
      default:
        return StreamId(Side::Server, Dir::Bi, selector >> 2);
    }
  }
  void remember(StreamId id) {
    if (streams.size() < 64) streams.push_back(id);
  }

  // The application's action for kind % 8 of 4-7, with bytes[0] selecting the stream and
  // the rest its arguments; an error is ignored.
  void act(std::uint8_t kind, const std::vector<std::uint8_t>& bytes) {
    const auto arg = [&](std::size_t i) -> std::uint8_t { return i < bytes.size() ? bytes[i] : 0; };
    if (kind % 8 == 7 && arg(1) % 4 == 0) {
      (void)server->enable_pacing_stream_admission();
      return;
    }
    const auto id = pick(arg(0));
    if (!id) return;
    // The application writes only where it sends and reads only where it receives.
    const bool sends = id->dir() == Dir::Bi || id->initiator() == Side::Server;
    const bool receives = id->dir() == Dir::Bi || id->initiator() == Side::Client;
    if (kind % 8 == 6 ? !receives : !sends) return;
    switch (kind % 8) {
      case 4: {
        // Writes 1 to 65,536 bytes, as the endpoint does when paced writes are in force.
        static const std::vector<std::uint8_t> data(65'536, 0x5a);
        const std::size_t n = (std::size_t{arg(1)} << 8 | arg(2)) + 1;
        if (server->unsent_admission_stats() || server->path().congestion->pacing_decision().is_rate()) {
          server->prepare_pacing_write(now, *id);
        }
        (void)server->send_stream(*id).write(platform::ByteView(data).first(n));
        break;
      }
      case 5:
        if (arg(1) % 2 == 0) {
          (void)server->send_stream(*id).finish();
        } else {
          (void)server->send_stream(*id).reset(VarInt::from_u32(arg(2)));
        }
        break;
      case 6:
        if (arg(1) % 2 == 0) {
          (void)server->recv_stream(*id).stop(VarInt::from_u32(arg(2)));
        } else if (auto chunks = server->recv_stream(*id).read(arg(1) % 4 == 1)) {
          const std::size_t max_length = std::size_t{arg(2)} * 64 + 1;
          for (int i = 0; i < 64; ++i) {
            auto chunk = chunks->next(max_length);
            if (!chunk || !*chunk) break;
          }
          (void)chunks->finalize();
        }
        break;
      default:
        switch (arg(1) % 4) {
          case 1: server->cancel_pacing_write(now, *id); break;
          case 2: (void)server->send_stream(*id).set_priority(static_cast<std::int8_t>(arg(2))); break;
          case 3:
            if (auto generation = server->observe_stream_transmission(*id, now)) {
              (void)server->take_stream_transmission(*generation);
            }
            break;
          default: break;  // turning on admission, above
        }
        break;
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
    switch (kind % 8) {
      case 0:
        run.deliver(std::move(bytes), client);
        break;
      case 1:
        if (!bytes.empty()) run.deliver(run.seal(std::move(bytes)), client);
        break;
      case 2:
        if (!bytes.empty()) run.deliver(run.seal(std::move(bytes)), elsewhere);
        break;
      case 3:
        run.now += std::chrono::milliseconds(len * 37);
        server.handle_timeout(run.now);
        break;
      default:
        run.act(kind, bytes);
        break;
    }
    connection_datagrams_fuzz::drive(server, run.now);
  }
  return 0;
}
